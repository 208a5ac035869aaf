// Job sessions from MySQL HeatWave backups.
#pragma once

#include <string_view>

#include "agent/imports/oracleBackup/ociapi/types.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/common.h"

namespace oracleBackupV1::sessionHeatWaveMysql {

// Taken: an OCID and a DB system OCID, state "ACTIVE" or "FAILED", created within the window.
utils::Result<bool> Selected(const ociapi::MySqlBackupSummary& backup,
                             const sessions::Window& window);

// The session of a taken backup of the DB system displayed as `dbSystemName`.
utils::Result<sessions::SessionRow> Session(const ociapi::MySqlBackupSummary& backup,
                                            std::string_view dbSystemName);

}  // namespace oracleBackupV1::sessionHeatWaveMysql
