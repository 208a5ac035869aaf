// Backup history rows turned into the agent's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/sqlNativeBackup/sqlNativeBackupV1/client.h"
#include "agent/utils/records.h"
#include "base/error/error.h"
#include "base/utils/timefmt.h"

namespace sqlNativeBackupV1 {

// An RFC 3339 window text as the 'YYYY-MM-DD hh:mm:ss' reading of the same instant in
// `location` (clamped to what a datetime holds).
utils::Result<std::string> convertDateToApiFormat(std::string_view rfc3339,
                                                  const utils::Zone& location);

// The database an error-log text names ("BACKUP DATABASE Sales." gives "Sales"), or "".
std::string getDatabaseNameFromText(std::string_view text);
// "L" when the text's first BACKUP DATABASE|LOG names LOG, else "not_defined".
std::string getBackupLevelFromText(std::string_view text);
// A failed backup from an error-log row, or nothing when the text names no database. The
// row's clock reading is taken as a clock time of `location`.
std::optional<Backup> parseFailedBackup(std::string_view serverName, const FailedBackup& row,
                                        const utils::Zone& location);

// "SERVER\DB".
std::string parsePolicyName(const Backup& backup);
std::string getJobLevel(std::string_view type);
std::string parseAssets(const Backup& backup);
// The one log entry of a failed backup.
std::string parseLogs(const Backup& backup, int64_t logDate);

struct PrepareJobSessionProcessor {
  utils::Result<std::vector<utils::JobSession>> Process(const std::vector<Backup>& backups) const;
};
struct PrepareRestoreProcessor {
  utils::Result<std::vector<utils::RestoreEvidence>> Process(
      const std::vector<Restore>& restores) const;
};

}  // namespace sqlNativeBackupV1
