// The database source of the job-session step.
#pragma once

#include <string>
#include <vector>

#include "agent/imports/oracleBackup/oracleBackupV1/types/types.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace oracleBackupV1::sessionDatabaseBackup {

// The sessions of the database backups started in the window ("2006-01-02 15:04:05", UTC). A
// backup whose database cannot be looked up is skipped with a warning; a failing list fails
// the source.
utils::Result<std::vector<utils::JobSession>> GetSession(const types::Api& oc,
                                                         const types::CompartmentIds& compartments,
                                                         const std::vector<utils::Policy>& policies,
                                                         const std::string& startDate,
                                                         const std::string& endDate);

}  // namespace oracleBackupV1::sessionDatabaseBackup
