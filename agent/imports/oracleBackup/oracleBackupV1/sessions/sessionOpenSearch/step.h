// The OpenSearch cluster source of the job-session step.
#pragma once

#include <string>
#include <vector>

#include "agent/imports/oracleBackup/oracleBackupV1/types/types.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace oracleBackupV1::sessionOpenSearch {

// The sessions of the OpenSearch cluster backups created in the window ("2006-01-02 15:04:05",
// UTC), each named after its source cluster; a failing list fails the source.
utils::Result<std::vector<utils::JobSession>> GetSession(const types::Api& oc,
                                                         const types::CompartmentIds& compartments,
                                                         const std::string& startDate,
                                                         const std::string& endDate);

}  // namespace oracleBackupV1::sessionOpenSearch
