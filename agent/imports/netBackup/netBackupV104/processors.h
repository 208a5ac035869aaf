// The importer's rows copied field by field, in order, into the shared records.
#pragma once

#include <vector>

#include "agent/imports/netBackup/netBackupV104/types.h"
#include "agent/utils/records.h"

namespace netBackupV104 {

std::vector<utils::Policy> ProcessPolicies(std::vector<policyItem> items);
std::vector<utils::JobSession> ProcessJobSessions(std::vector<jobSessionItem> items);
std::vector<utils::RestoreEvidence> ProcessRestores(std::vector<restoreItem> items);

}  // namespace netBackupV104
