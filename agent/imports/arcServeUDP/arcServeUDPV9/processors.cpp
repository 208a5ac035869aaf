#include "agent/imports/arcServeUDP/arcServeUDPV9/processors.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "agent/imports/kit/logs.h"
#include "agent/imports/kit/sql/window.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"
#include "base/strings/strings.h"
#include "base/utils/timefmt.h"

namespace arcServeUDPV9 {
namespace {

// How many log items of a job are looked at.
constexpr std::size_t kLogItems = utils::MAX_LOGS - 1;

utils::Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return utils::Fail(fmt::format("parsing \"{}\": value out of range", utils::CutQuote(text)));
  }
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return utils::Fail(fmt::format("parsing \"{}\": invalid syntax", utils::CutQuote(text)));
  }
  return v;
}

}  // namespace

utils::Result<std::string> convertDateToApiFormat(std::string_view rfc3339) {
  return kit::sql::WindowTextIn(rfc3339, utils::Zone::UTC());
}

utils::Result<int64_t> convertApiDateToTimestamp(std::string_view text) {
  auto t = utils::Parse("2006-01-02T15:04:05", text);
  if (!t) return utils::Fail(t.error());
  return t->Unix();
}

std::string resolveJobStatus(int64_t status) {
  switch (status) {
    case 1: return "Finished";
    case 2: return "Canceled";
    case 3: return "Failed";
    case 4: return "Incomplete";
    case 5: return "Idle";
    case 7: return "Crash";
    case 9: return "License Failed";
    case 10: return "Backupjob_PROC_EXIT";
    case 11: return "Skipped";
    case 12: return "Stopped";
    case 10000: return "Missed";
    default:
      utils::AddLog(fmt::format("Status not defined: {}", status), utils::LogLevel::Warning);
      return "Unknown";
  }
}

std::string resolveJobType(int64_t type) {
  switch (type) {
    case 0: case 3: return std::string(utils::JobTypeBackup);
    case 1: case 5: case 10: case 42: return std::string(utils::JobTypeRestore);
    case 2: case 8: case 91: return std::string(utils::JobTypeCopy);
    case 22: case 24: return std::string(utils::JobTypeReplication);
    default:
      utils::AddLog(fmt::format("Job type not defined: {}", type), utils::LogLevel::Warning);
      return std::string(utils::JobTypeBackup);
  }
}

std::string resolveJobLevel(int64_t level) {
  switch (level) {
    case 0: case 2: case 3: case 4: case 5: return std::string(utils::JobLevelFull);
    case 1: return std::string(utils::JobLevelIncremental);
    case -1: return std::string(utils::JobLevelNotDefined);
    default:
      utils::AddLog(fmt::format("Job level not defined: {}", level), utils::LogLevel::Warning);
      return std::string(utils::JobLevelNotDefined);
  }
}

std::string resolveLogSeverity(int64_t severity) {
  switch (severity) {
    case 1: return "Information";
    case 2: return "Warning";
    case 4: return "Error";
    default: return "Unknown";
  }
}

int64_t getRetentionDaysFromXML(int64_t retentionFlag, std::string_view policyXML) {
  std::string_view key = "[b|B]ackupConfiguration";
  if (retentionFlag == 1) key = "daySchedule";
  if (retentionFlag == 2) key = "weekSchedule";
  if (retentionFlag == 4) key = "monthSchedule";
  const RE2 re(fmt::format(R"({}>(?:\s?|.*?)+?<.*?:retentionCount>(\d+)<.*?:retentionCount>)", key));
  std::string digits;
  if (!re.ok() || !RE2::PartialMatch(policyXML, re, &digits)) return 0;
  auto days = ParseInt(digits);
  return days ? *days : 0;
}

utils::Result<std::string> resolveLogs(std::string_view logs) {
  if (logs.empty()) return std::string();
  auto parts = utils::Split(logs, utils::LogSeparator);
  if (parts.size() > kLogItems) parts.resize(kLogItems);
  std::vector<utils::JobSessionLog> entries;
  for (auto part : parts) {
    auto pieces = utils::Split(part, "_", 3);
    if (pieces.size() < 3) continue;
    auto date = convertApiDateToTimestamp(pieces[0]);
    if (!date) return utils::Fail(utils::WrapErr(date.error()));
    auto severity = ParseInt(pieces[1]);
    if (!severity) return utils::Fail(utils::WrapErr(severity.error()));
    entries.push_back({std::to_string(*date), resolveLogSeverity(*severity),
                       kit::CutOver1024(pieces[2])});
  }
  return utils::LogsJson(entries);
}

int64_t getSizeFromLogMessages(std::string_view messages) {
  static const RE2 re(R"((\d+\.?\d+?)\s*(B|KB|MB|GB|TB|PB))");
  std::string number, unit;
  if (!RE2::PartialMatch(messages, re, &number, &unit)) return 0;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc()) return 0;
  static constexpr std::string_view kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  for (const auto& u : kUnits) {
    if (unit == u) break;
    value *= 1024;
  }
  return static_cast<int64_t>(std::trunc(value));
}

utils::Result<std::vector<utils::JobSession>> JobSessionProcessor::Process(
    const std::vector<Session>& rows) const {
  std::vector<utils::JobSession> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const int64_t days = getRetentionDaysFromXML(row.RetentionFlag, row.PolicyXML);
    auto start = convertApiDateToTimestamp(row.StartTime);
    if (!start) return utils::Fail(utils::WrapErr(start.error()));
    auto end = convertApiDateToTimestamp(row.EndTime);
    if (!end) return utils::Fail(utils::WrapErr(end.error()));
    utils::JobSession s;
    s.StartTime = *start;
    s.EndTime = *end;
    s.ExpirationAt = *start + days * 86400;
    s.Assets = utils::AssetsJson({{row.Client}});
    if (row.Status != 1) {
      auto logs = resolveLogs(row.Logs);
      if (!logs) return utils::Fail(logs.error());
      s.Logs = std::move(*logs);
    }
    s.Status = resolveJobStatus(row.Status);
    s.Size = std::to_string(row.Size);
    s.Level = resolveJobLevel(row.Level);
    s.Type = resolveJobType(row.Type);
    s.PolicyName = row.PolicyName;
    s.SessionId = row.SessionId;
    out.push_back(std::move(s));
  }
  return out;
}

utils::Result<std::vector<utils::RestoreEvidence>> RestoreEvidenceProcessor::Process(
    const std::vector<RestoreSession>& rows) const {
  std::vector<utils::RestoreEvidence> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto start = convertApiDateToTimestamp(row.StartTime);
    if (!start) return utils::Fail(start.error());
    auto end = convertApiDateToTimestamp(row.EndTime);
    if (!end) return utils::Fail(end.error());
    out.push_back({row.SessionId, *start, *end, resolveJobStatus(row.Status),
                   std::to_string(getSizeFromLogMessages(row.Log))});
  }
  return out;
}

}  // namespace arcServeUDPV9
