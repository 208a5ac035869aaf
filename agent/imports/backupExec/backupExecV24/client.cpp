#include "agent/imports/backupExec/backupExecV24/client.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "agent/imports/kit/sql/rows.h"
#include "agent/imports/kit/sql/unix_seconds.h"
#include "agent/imports/kit/sql/window.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"
#include "base/strings/strings.h"

namespace backupExecV24 {
namespace {

// "FOR XML PATH('')" read back as text, so that "&", "<", ">" and line ends arrive as written.
constexpr std::string_view kXmlText = "FOR XML PATH(''), TYPE).value('.', 'NVARCHAR(MAX)')";

}  // namespace

std::string PoliciesStatement() {
  return "Select p.PolicyID, p.PolicyName, rc.UserDefinedName as assetName FROM Policy p "
         "LEFT JOIN vwUIScriptPerPolicyResource vmUISPR ON vmUISPR.PolicyID = p.PolicyID "
         "LEFT JOIN Resource r ON r.ServerName = vmUISPR.ServerName "
         "LEFT JOIN ResourceContainer rc ON rc.ServerID = r.ServerID "
         "GROUP BY p.PolicyID, p.PolicyName, rc.UserDefinedName";
}

std::string JobSessionsStatement(std::string_view start, std::string_view end) {
  using kit::sql::UnixSeconds;
  return fmt::format(
      "SELECT jhs.JobHistoryID AS sessionId, {0} AS startTime, {1} AS endTime, "
      "jhs.FinalJobStatus AS status, jhs.TotalDataSizeBytes AS size, p.PolicyName, "
      "( SELECT STUFF(( SELECT '||' + rc.UserDefinedName FROM ResourceContainer rc "
      "WHERE rc.ResourceContainerID = jhs.ResourceContainerIDList {2}, 1, 2, '') ) AS assets, "
      "( SELECT STUFF(( SELECT '||' + ('message::' + vil.AlertMessage + ', date::' + "
      "CONVERT(VARCHAR(50), {3}) + ', errorCode::' + CONVERT(VARCHAR(50), vil.AppEventID)) "
      "FROM vwReportInfoLogs vil WHERE vil.JobHistoryID = jhs.JobHistoryID "
      "AND jhs.FinalJobStatus != 19 {2}, 1, 2, '') ) AS logs, "
      "{0} + CAST(jhs.DataRetentionHours AS BIGINT) * 3600 AS expirationAt, "
      "td.DefinitionName AS jobLevel FROM dbo.JobHistorySummary jhs "
      "INNER JOIN Jobs j ON j.JobID = jhs.JobID "
      "LEFT JOIN TaskDefinition td ON j.TaskDefinitionID = td.TaskDefinitionID "
      "LEFT JOIN Policy p ON p.PolicyID = jhs.PolicyID "
      "WHERE jhs.FinalJobStatus != 16 AND jhs.EndTime >= '{4}' AND jhs.EndTime < '{5}' "
      "AND jhs.TaskTypeID = 200;",
      UnixSeconds("jhs.ActualStartTime"), UnixSeconds("jhs.EndTime"), kXmlText,
      UnixSeconds("vil.AlertDate"), start, end);
}

std::string RestoresStatement(std::string_view start, std::string_view end) {
  using kit::sql::UnixSeconds;
  return fmt::format(
      "SELECT jhs.JobHistoryID AS sessionId, {0} AS startTime, {1} AS endTime, "
      "jhs.FinalJobStatus AS status, jhs.TotalDataSizeBytes AS size "
      "FROM dbo.JobHistorySummary jhs WHERE jhs.FinalJobStatus != 16 "
      "AND jhs.EndTime >= '{2}' AND jhs.EndTime < '{3}' AND jhs.TaskTypeID = 600;",
      UnixSeconds("jhs.ActualStartTime"), UnixSeconds("jhs.EndTime"), start, end);
}

utils::Result<std::string> convertDateToApiFormat(std::string_view rfc3339) {
  return kit::sql::WindowText(rfc3339);
}

utils::Result<std::string> sessionIdText(const driver::Bytes& bytes) {
  if (bytes.size() != 16) {
    return utils::Fail(fmt::format("failed to parse SessionId as UUID: invalid UUID (got {} bytes)",
                                   bytes.size()));
  }
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string getJobLevel(std::string_view definitionName) {
  if (definitionName == "Full") return std::string(utils::JobLevelFull);
  if (definitionName == "Incremental") return std::string(utils::JobLevelIncremental);
  utils::AddLog(fmt::format("Job level not defined: {}.", utils::CutQuote(definitionName)),
                utils::LogLevel::Warning);
  return std::string(utils::JobLevelNotDefined);
}

std::string parseAsserts(std::string_view assets) {
  std::vector<utils::JobSessionAsset> list;
  for (auto part : utils::Split(assets, "||")) list.push_back({std::string(part)});
  return utils::AssetsJson(list);
}

std::string parseLogs(std::string_view logs, int64_t status) {
  if (status == 19) return std::string();
  static const RE2 re(R"((?s)message::(.*?), date::(\d+), errorCode::([^\n]*))");
  std::vector<utils::JobSessionLog> entries;
  for (auto part : utils::Split(logs, "||")) {
    utils::JobSessionLog entry;
    if (RE2::PartialMatch(part, re, &entry.Message, &entry.Date, &entry.ErrorCode)) {
      entries.push_back(std::move(entry));
    }
  }
  return utils::LogsJson(entries);
}

utils::Status BackupExecClient::Setup() {
  auto driver = sqlDrivers::Get(driver::SQLDrivers::MSSQL);
  if (!driver) return utils::Fail(utils::WrapErr(driver.error()));
  if (auto st = (*driver)->Setup(config_.Record()); !st) {
    return utils::Fail(utils::WrapErr(st.error()));
  }
  if (auto st = (*driver)->Connect(); !st) return utils::Fail(utils::WrapErr(st.error()));
  sqlClient_ = std::move(*driver);
  return {};
}

utils::Result<std::vector<utils::Policy>> BackupExecClient::GetPolicies() {
  std::vector<utils::Policy> out;
  auto read = [](driver::Rows& rows, utils::Policy& p) -> utils::Status {
    driver::Value id;
    auto st = kit::sql::Scan(rows, id, kit::sql::OrEmpty(p.PolicyName), kit::sql::OrEmpty(p.AssetName));
    if (!st) return utils::Fail(utils::WrapErr(st.error()));
    return {};
  };
  auto st = sqlClient_->Query(PoliciesStatement(), {}, kit::sql::Collect(out, read));
  if (!st) return utils::Fail(st.error());
  return out;
}

utils::Result<std::vector<utils::JobSession>> BackupExecClient::GetJobSessions(
    std::string_view start, std::string_view end) {
  std::vector<utils::JobSession> out;
  auto read = [](driver::Rows& rows, utils::JobSession& s) -> utils::Status {
    driver::Bytes id;
    std::optional<int64_t> startTime;
    int64_t status = 0;
    uint64_t size = 0;
    std::string assets, level;
    std::optional<std::string> logs;
    auto st = kit::sql::Scan(rows, id, startTime, s.EndTime, status, kit::sql::OrZero(size),
                             kit::sql::OrEmpty(s.PolicyName), kit::sql::OrEmpty(assets), logs,
                             kit::sql::OrZero(s.ExpirationAt), kit::sql::OrEmpty(level));
    if (!st) return utils::Fail(utils::WrapErr(st.error()));
    auto sessionId = sessionIdText(id);
    if (!sessionId) return utils::Fail(sessionId.error());
    s.SessionId = std::move(*sessionId);
    s.StartTime = startTime.value_or(s.EndTime);
    s.Status = std::to_string(status);
    s.Size = std::to_string(size);
    s.Assets = parseAsserts(assets);
    s.Logs = logs ? parseLogs(*logs, status) : std::string();
    s.Level = getJobLevel(level);
    s.Type = std::string(utils::JobTypeBackup);
    return {};
  };
  auto st = sqlClient_->Query(JobSessionsStatement(start, end), {}, kit::sql::Collect(out, read));
  if (!st) return utils::Fail(st.error());
  return out;
}

utils::Result<std::vector<utils::RestoreEvidence>> BackupExecClient::GetRestores(
    std::string_view start, std::string_view end) {
  std::vector<utils::RestoreEvidence> out;
  auto read = [](driver::Rows& rows, utils::RestoreEvidence& r) -> utils::Status {
    driver::Bytes id;
    std::optional<int64_t> startTime;
    int64_t status = 0;
    uint64_t size = 0;
    auto st = kit::sql::Scan(rows, id, startTime, r.EndTime, status, kit::sql::OrZero(size));
    if (!st) return utils::Fail(utils::WrapErr(st.error()));
    auto sessionId = sessionIdText(id);
    if (!sessionId) return utils::Fail(utils::WrapErr(sessionId.error()));
    r.SessionId = std::move(*sessionId);
    r.StartTime = startTime.value_or(r.EndTime);
    r.Status = std::to_string(status);
    r.Size = std::to_string(size);
    return {};
  };
  auto st = sqlClient_->Query(RestoresStatement(start, end), {}, kit::sql::Collect(out, read));
  if (!st) return utils::Fail(st.error());
  return out;
}

}  // namespace backupExecV24
