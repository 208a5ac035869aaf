// Job sessions from database backups.
#pragma once

#include <string>
#include <vector>

#include "agent/imports/oracleBackup/ociapi/types.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/common.h"

namespace oracleBackupV1::sessionDatabaseBackup {

// Whether the backup is taken: it has an OCID and a database OCID, its state is "ACTIVE" or
// "FAILED" and it started within the window. An unreadable start time is an error.
utils::Result<bool> Selected(const ociapi::DatabaseBackupSummary& backup,
                             const sessions::Window& window);

// The name of the backup's database: its dbName, or its OCID when the record has none.
std::string DatabaseName(const ociapi::DatabaseBackupSummary& backup,
                         const ociapi::Database& database);

// The session of a taken backup of `database`. It expires the database's recovery window
// after the backup started, or 999 years after when the database gives no window.
utils::Result<sessions::SessionRow> Session(const ociapi::DatabaseBackupSummary& backup,
                                            const ociapi::Database& database,
                                            const std::vector<utils::Policy>& policies);

}  // namespace oracleBackupV1::sessionDatabaseBackup
