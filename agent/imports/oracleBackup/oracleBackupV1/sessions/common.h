// What the five job-session sources of the OCI importer share: the run window, the kept states,
// the policy name of an asset, the Assets text, sizes and expiries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/records.h"
#include "base/error/error.h"
#include "base/utils/timefmt.h"

namespace oracleBackupV1::sessions {

// The run window; a backup is taken when start <= its reference time < end.
struct Window {
  utils::Time start;
  utils::Time end;
};

// A session built from one backup, and the level warning to record for it (empty: none).
struct SessionRow {
  utils::JobSession session;
  std::string levelWarning;
};

// Reads the run's window texts ("2006-01-02 15:04:05", UTC).
utils::Result<Window> ParseWindow(std::string_view startDate, std::string_view endDate);

bool InWindow(const Window& window, const utils::Time& t);

// True when `state` is exactly one of the two kept states.
bool IsKept(std::string_view state, std::string_view kept1, std::string_view kept2);

// An RFC 3339 time of a backup; an unreadable one names the backup and the field.
utils::Result<utils::Time> ReadTime(std::string_view backupId, std::string_view field,
                                    std::string_view text);

// The PolicyName of the first row naming `asset` exactly; `asset` itself when none does.
std::string ExtractPolicyName(const std::vector<utils::Policy>& policies, std::string_view asset);

// The Assets text of a session of one asset.
std::string AssetsText(std::string_view asset);

// Whole gigabytes as decimal bytes; "0" when absent.
utils::Result<std::string> WholeGbSize(std::optional<int64_t> gb);
// Gigabytes with a fraction as decimal bytes, the fraction of a byte dropped; "0" when absent.
utils::Result<std::string> FractionalGbSize(std::optional<double> gb);

// Unix seconds of `from` moved forward by `days` calendar days, or by 999 calendar years when
// there is no day count.
utils::Result<int64_t> ExpiryAfter(const utils::Time& from, std::optional<int64_t> days);

// The row's common fields: Type "backup", Logs empty.
utils::JobSession BaseSession(std::string_view asset, std::string policyName, std::string status,
                              std::string sessionId);

}  // namespace oracleBackupV1::sessions
