// The activity log of one session: the log command and the session's log entries.
#include <vector>

#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/client.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/commands.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/processors.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/replies.h"
#include "agent/imports/kit/logs.h"
#include "agent/utils/location_error.h"
#include "base/strings/strings.h"

namespace IBMStorageProtectV8122 {
namespace {

constexpr std::string_view kSessionListMarker = "SESSION_LIST: ";
// A message longer than this keeps its first kKeptBytes bytes and "...".
constexpr size_t kMessageLimit = 1024;
constexpr size_t kKeptBytes = kMessageLimit - 3;

// Whether `item` is one of the comma-separated items of `list`.
bool ListHas(std::string_view list, std::string_view item) {
  for (std::string_view listed : utils::Split(list, ",")) {
    if (utils::Trim(listed, " \t\r\n") == item) return true;
  }
  return false;
}

// The message ID that the server puts before the first blank.
std::string ErrorCodeOf(std::string_view message) {
  return std::string(message.substr(0, message.find(' ')));
}

}  // namespace

utils::Result<std::vector<JobSessionLog>> IBMStorageProtectClient::GetJobSessionLogs(
    int64_t start, int64_t end, const std::string& nodeName, const std::string& scheduleName,
    const std::string& sessionList, const std::string& sessionType) {
  auto command = queryLogs(start, end, nodeName, scheduleName, sessionList, sessionType);
  if (!command) return std::vector<JobSessionLog>{};
  auto body = makeRequestPost(kCommandPath, *command);
  if (!body) return utils::Fail(utils::WrapErr(body.error()));
  auto rows = ParseRows<JobSessionLog>(*body);
  if (!rows) return utils::Fail(utils::WrapErrWithDebug(rows.error(), *body));
  return rows;
}

bool isSeverityAlert(std::string_view severity) {
  return severity == "E" || severity == "D" || severity == "W" || severity == "S";
}

std::string getSessionList(const jobSessionItem& row) {
  const std::string session = row.SessionId == -1 ? std::string() : std::to_string(row.SessionId);
  if (isDBBackupJob(row.Type)) return session;
  if (row.ActivityDetails.empty() ||
      row.ActivityDetails.find(kSessionListMarker) == std::string::npos) {
    return session;
  }
  const auto parts = utils::Split(row.ActivityDetails, kSessionListMarker);
  if (parts.size() != 2 || parts[1].empty()) return session;
  std::string list(parts[1]);
  if (!session.empty() && !ListHas(parts[1], session)) list += "," + session;
  return list;
}

utils::Result<std::string> logResolve(Client& client, const jobSessionItem& row) {
  const bool alert = isSeverityAlert(row.Severity);
  if (row.Status == "0" && !alert) return std::string();

  const int64_t start = row.StartTime.Secs + row.StartTime.Tzo;
  const int64_t end = row.EndTime.Secs + row.EndTime.Tzo + 5;
  auto rows = client.GetJobSessionLogs(start, end, row.NodeName, row.ScheduleName,
                                       getSessionList(row), row.Type);
  if (!rows) return utils::Fail(rows.error());

  if (alert) {
    bool found = false;
    for (const auto& r : *rows) found = found || r.Message == row.LogMessage;
    if (!found) rows->push_back(JobSessionLog{.DateTime = row.LogDate, .Message = row.LogMessage});
  }
  kit::KeepFirst(*rows, utils::MAX_LOGS);
  if (rows->empty()) return std::string();

  std::vector<utils::JobSessionLog> entries;
  entries.reserve(rows->size());
  for (const auto& r : *rows) {
    entries.push_back(utils::JobSessionLog{
        .Date = std::to_string(r.DateTime.Secs),
        .ErrorCode = ErrorCodeOf(r.Message),
        .Message = utils::CutMessage(r.Message, kMessageLimit + 1, kKeptBytes)});
  }
  return utils::LogsJson(entries);
}

}  // namespace IBMStorageProtectV8122
