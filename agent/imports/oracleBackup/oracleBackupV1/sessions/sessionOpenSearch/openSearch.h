// Job sessions from OpenSearch cluster backups.
#pragma once

#include "agent/imports/oracleBackup/ociapi/types.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/common.h"

namespace oracleBackupV1::sessionOpenSearch {

// Taken: an OCID, state "ACTIVE" or "FAILED", created within the window.
utils::Result<bool> Selected(const ociapi::OpensearchClusterBackupSummary& backup,
                             const sessions::Window& window);

// The session of a taken backup, named after its source cluster; always "full". Without an
// expiry time from the service it expires at 0 (unknown).
utils::Result<sessions::SessionRow> Session(const ociapi::OpensearchClusterBackupSummary& backup);

}  // namespace oracleBackupV1::sessionOpenSearch
