// The records every importer hands to the run pipeline, and the words they are filled with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace utils {

// One protected asset of a job session. A list of them is a session's `Assets` text.
struct JobSessionAsset {
  std::string Name;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &JobSessionAsset::Name));
  }
  friend bool operator==(const JobSessionAsset&, const JobSessionAsset&) = default;
};

// One log entry of a job session. A list of them is a session's `Logs` text.
struct JobSessionLog {
  std::string Date;
  std::string ErrorCode;
  std::string Message;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("date", &JobSessionLog::Date),
                           json::Field("error_code", &JobSessionLog::ErrorCode),
                           json::Field("message", &JobSessionLog::Message));
  }
  friend bool operator==(const JobSessionLog&, const JobSessionLog&) = default;
};

// One run of a backup job or policy. Times are Unix seconds; `Size` is a decimal number of
// bytes; `Assets` and `Logs` are the JSON texts of lists of the two records above.
struct JobSession {
  std::string PolicyName;
  std::string Status;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Size;
  std::string SessionId;
  std::string Level;
  int64_t ExpirationAt = 0;  // 0: unknown; GetPermanentRetentionTime(): kept for ever
  std::string Type;
  std::string Assets;
  std::string Logs;

  friend bool operator==(const JobSession&, const JobSession&) = default;
};

// One policy and one asset it covers.
struct Policy {
  std::string PolicyName;
  std::string AssetName;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// One restore.
struct RestoreEvidence {
  std::string SessionId;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Status;
  std::string Size;

  friend bool operator==(const RestoreEvidence&, const RestoreEvidence&) = default;
};

// Job type names (JobSession::Type).
inline constexpr std::string_view JobTypeBackup = "backup";
inline constexpr std::string_view JobTypeArchive = "archive";
inline constexpr std::string_view JobTypeReplication = "replication";
inline constexpr std::string_view JobTypeCopy = "copy";
inline constexpr std::string_view JobTypeVerify = "verify";
inline constexpr std::string_view JobTypeRestore = "restore";

// Job level names (JobSession::Level).
inline constexpr std::string_view JobLevelFull = "full";
inline constexpr std::string_view JobLevelIncremental = "incremental";
inline constexpr std::string_view JobLevelDifferential = "differential";
inline constexpr std::string_view JobLevelTransactional = "transactional";
inline constexpr std::string_view JobLevelNotDefined = "not_defined";

// The most log entries an importer keeps per session where it caps the list.
inline constexpr std::size_t MAX_LOGS = 10;
// Byte limit of a log message.
inline constexpr std::size_t MAX_LOG_MESSAGE_LENGTH = 2048;
// Written where the product gives no value the importer can use.
inline constexpr std::string_view Plverror = "PLV-ERROR";

// Run status sent with a run's messages.
inline constexpr int STATUS_SUCCESS = 1;
inline constexpr int STATUS_ERROR = 2;

// Severities of the run's messages.
inline constexpr int BACKEND_LOG_INFO = 1;
inline constexpr int BACKEND_LOG_WARNING = 2;
inline constexpr int BACKEND_LOG_ERROR = 3;

// Joins several log texts inside one SQL result column.
inline constexpr std::string_view LogSeparator = "|plvera|";

// Level name to severity; "debug" has none.
const std::map<std::string, int, std::less<>>& BackendLogs();

// `message` cut for a log: when it is at least `cut_from` bytes long, its first `keep` bytes
// followed by "..."; otherwise unchanged. Bytes are counted, so a multi-byte character may be
// split. The common rule is CutMessage(m, MAX_LOG_MESSAGE_LENGTH + 1, MAX_LOG_MESSAGE_LENGTH - 4)
// (messages longer than the limit) or with MAX_LOG_MESSAGE_LENGTH as `cut_from` (at the limit).
std::string CutMessage(std::string_view message, std::size_t cut_from, std::size_t keep);

// The JSON texts of a session's lists: "[...]" for a list, "[]" when empty.
std::string AssetsJson(const std::vector<JobSessionAsset>& assets);
std::string LogsJson(const std::vector<JobSessionLog>& logs);

}  // namespace utils
