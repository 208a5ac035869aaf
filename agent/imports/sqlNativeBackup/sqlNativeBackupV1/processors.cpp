#include "agent/imports/sqlNativeBackup/sqlNativeBackupV1/processors.h"

#include <re2/re2.h>

#include <chrono>

#include "agent/imports/kit/sql/window.h"

namespace sqlNativeBackupV1 {

namespace {
constexpr std::string_view kStatusFailed = "failed";
}  // namespace

utils::Result<std::string> convertDateToApiFormat(std::string_view rfc3339,
                                                  const utils::Zone& location) {
  return kit::sql::WindowTextBlankIn(rfc3339, location);
}

std::string getDatabaseNameFromText(std::string_view text) {
  static const RE2 re(R"(BACKUP (DATABASE|LOG) ([^\.]+)\.)");
  std::string name;
  if (!RE2::PartialMatch(text, re, nullptr, &name)) return std::string();
  return name;
}

std::string getBackupLevelFromText(std::string_view text) {
  static const RE2 re(R"(BACKUP (DATABASE|LOG))");
  std::string word;
  if (RE2::PartialMatch(text, re, &word) && word == "LOG") return "L";
  return std::string(utils::JobLevelNotDefined);
}

std::optional<Backup> parseFailedBackup(std::string_view serverName, const FailedBackup& row,
                                        const utils::Zone& location) {
  auto database = getDatabaseNameFromText(row.Text);
  if (database.empty()) return std::nullopt;

  // The reading as the server wrote it (the driver counts it as UTC), read again in `location`.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(row.LogDate);
  const auto clock = utils::Time::FromUnix(seconds.time_since_epoch().count());
  const int64_t at = utils::Time::Date(clock.Year(), clock.Month(), clock.Day(), clock.Hour(),
                                       clock.Minute(), clock.Second(), 0, location)
                         .Unix();
  Backup b;
  b.SessionId = "-1";
  b.ServerName = std::string(serverName);
  b.MachineName = std::string(serverName);
  b.DatabaseName = std::move(database);
  b.StartTime = at;
  b.EndTime = at;
  b.ExpirationAt = 0;
  b.Type = getBackupLevelFromText(row.Text);
  b.Size = 0;
  b.Status = std::string(kStatusFailed);
  b.Text = row.Text;
  return b;
}

std::string parsePolicyName(const Backup& backup) {
  return backup.ServerName + "\\" + backup.DatabaseName;
}

std::string getJobLevel(std::string_view type) {
  if (type == "D") return std::string(utils::JobLevelFull);
  if (type == "I") return std::string(utils::JobLevelDifferential);
  if (type == "L") return std::string(utils::JobLevelTransactional);
  return std::string(utils::JobLevelNotDefined);
}

std::string parseAssets(const Backup& backup) {
  return utils::AssetsJson({{parsePolicyName(backup)}});
}

std::string parseLogs(const Backup& backup, int64_t logDate) {
  return utils::LogsJson({{std::to_string(logDate), "", backup.Text}});
}

utils::Result<std::vector<utils::JobSession>> PrepareJobSessionProcessor::Process(
    const std::vector<Backup>& backups) const {
  std::vector<utils::JobSession> out;
  out.reserve(backups.size());
  for (const auto& b : backups) {
    utils::JobSession s;
    s.PolicyName = parsePolicyName(b);
    s.Status = b.Status;
    s.StartTime = b.StartTime;
    s.EndTime = b.EndTime;
    s.Size = std::to_string(b.Size);
    s.SessionId = b.SessionId;
    s.Level = getJobLevel(b.Type);
    s.ExpirationAt = b.ExpirationAt;
    s.Type = std::string(utils::JobTypeBackup);
    s.Assets = parseAssets(b);
    if (b.Status == kStatusFailed && !b.Text.empty()) s.Logs = parseLogs(b, b.EndTime);
    out.push_back(std::move(s));
  }
  return out;
}

utils::Result<std::vector<utils::RestoreEvidence>> PrepareRestoreProcessor::Process(
    const std::vector<Restore>& restores) const {
  std::vector<utils::RestoreEvidence> out;
  out.reserve(restores.size());
  for (const auto& r : restores) {
    out.push_back({r.SessionId, r.RestoreTimestamp, r.RestoreTimestamp, r.Status,
                   std::to_string(r.Size)});
  }
  return out;
}

}  // namespace sqlNativeBackupV1
