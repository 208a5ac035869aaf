// The job-session step: the sessions and missed scheduled events ending in the window, each
// with its retention, level, type, asset and activity-log entries.
#include <charconv>
#include <utility>

#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/client.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/commands.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/processors.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/replies.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"
#include "base/strings/strings.h"

namespace IBMStorageProtectV8122 {
namespace {

constexpr int64_t kDay = 86400;
// 9999 days: what the server's "NOLIMIT" and a database backup are kept for.
constexpr int64_t kNoLimit = 863913600;

bool isReplication(const jobSessionItem& row) { return row.Type == "REPLICATION"; }
bool isVMware(const jobSessionItem& row) { return row.ActivityDetails == "VMware"; }
bool isVmNotFoundStatus(std::string_view status) { return status == "4390"; }
// A part of a larger session (a virtual machine of a VMware backup): no record of its own.
bool isSubJob(const jobSessionItem& row) {
  return row.ActivityType.has_value() && *row.ActivityType != "SESSION_END";
}

// Looks up the session's retention texts into the row; a 500 of the server, or no texts at all,
// leaves the domain's retention in both.
utils::Status resolveRetention(Client& client, jobSessionItem& row) {
  const int64_t start = row.StartTime.Secs + row.StartTime.Tzo;
  const int64_t end = row.EndTime.Secs + row.EndTime.Tzo;
  auto retention = client.GetJobSessionRetention(start, end, row.NodeName, row.Type);
  if (!retention && kit::StatusOf(retention.error()) != 500) {
    return utils::Fail(utils::WrapErr(retention.error()));
  }
  if (!retention || (retention->Retonly.empty() && retention->DefaultRetonly.empty())) {
    const int64_t days =
        isArchiveJobType(row.Type) ? row.DomainArchiveRetention : row.DomainBackupRetention;
    row.Retonly = std::to_string(days);
    row.DefaultRetonly = row.Retonly;
    return {};
  }
  row.Retonly = std::move(retention->Retonly);
  row.DefaultRetonly = std::move(retention->DefaultRetonly);
  return {};
}

}  // namespace

utils::Result<std::vector<jobSessionItem>> IBMStorageProtectClient::GetJobSessions(
    const std::string& start, const std::string& end) {
  // Both commands go out before either reply is read.
  auto summary = makeRequestPost(kCommandPath, querySummary(start, end));
  if (!summary) return utils::Fail(utils::WrapErr(summary.error()));
  auto events = makeRequestPost(kCommandPath, queryEvents(start, end));
  if (!events) return utils::Fail(utils::WrapErr(events.error()));

  auto rows = ParseRows<jobSessionItem>(*summary);
  if (!rows) return utils::Fail(utils::WrapErrWithDebug(rows.error(), *summary));
  auto eventRows = ParseRows<jobSessionItem>(*events);
  if (!eventRows) return utils::Fail(utils::WrapErrWithDebug(eventRows.error(), *events));
  for (auto& row : *eventRows) rows->push_back(std::move(row));
  return rows;
}

utils::Result<JobSessionRetention> IBMStorageProtectClient::GetJobSessionRetention(
    int64_t start, int64_t end, const std::string& nodeName, const std::string& sessionType) {
  const auto [from, to] = restrictTimeRangeToOneHour(start, end);
  // Errors go back as they are: the caller decides on their status.
  auto body = makeRequestPost(kCommandPath, queryRetention(from, to, nodeName, sessionType));
  if (!body) return utils::Fail(body.error());
  auto reply = ParseReply<JobSessionRetention>(*body);
  if (!reply) return utils::Fail(reply.error());
  if (reply->empty() || reply->front().empty() || reply->front().front().Items.empty()) {
    return JobSessionRetention{};
  }
  return std::move(reply->front().front().Items.front());
}

utils::Result<ProcessedJobSessions> IBMStorageProtectJobSessionProcessor::ProcessJobSessions(
    const std::vector<jobSessionItem>& rows) {
  ProcessedJobSessions out;
  std::vector<policyItem> newPolicies;
  for (jobSessionItem row : rows) {
    const bool dbBackup = isDBBackupJob(row.Type);
    if (!dbBackup) {
      if (auto st = resolveRetention(client_, row); !st) return utils::Fail(st.error());
    }

    const std::string namePart = getPolicyName(row);

    // A session reported as successful whose activity log holds an alert.
    std::string status = row.Status;
    if (isSeverityAlert(row.Severity) && status == "0") status = std::string(utils::Plverror);

    std::optional<policyItem> newPolicy;
    std::string level;
    if (isVMware(row) && !isVmNotFoundStatus(status)) {
      newPolicy = policyItem{.DomainName = row.DomainName,
                             .ScheduleName = namePart,
                             .NodeName = row.SubEntity,
                             .TcpName = std::nullopt};
      level = getJobLevel(row.ActivityType, row.Type);
    } else {
      if (row.ScheduleName.empty() && !dbBackup && !isReplication(row)) {
        newPolicy = policyItem{.DomainName = row.DomainName,
                               .ScheduleName = namePart,
                               .NodeName = row.NodeName,
                               .TcpName = row.TcpName};
      }
      level = getJobLevel(row.Action, row.Type);
    }
    if (newPolicy && !isPolicyInList(*newPolicy, newPolicies)) {
      newPolicies.push_back(std::move(*newPolicy));
    }

    if (isSubJob(row)) continue;

    auto logs = logResolve(client_, row);
    if (!logs) return utils::Fail(logs.error());

    out.JobSessions.push_back(utils::JobSession{
        .PolicyName = makePolicyName(row.DomainName, namePart),
        .Status = std::move(status),
        .StartTime = row.StartTime.Secs,
        .EndTime = row.EndTime.Secs,
        .Size = std::to_string(row.Size),
        .SessionId = std::to_string(row.SessionId),
        .Level = std::move(level),
        .ExpirationAt = getJobRetentionTimestamp(row),
        .Type = getJobType(row.Type),
        .Assets = utils::AssetsJson(assetResolve(row)),
        .Logs = std::move(*logs),
    });
  }
  if (!newPolicies.empty()) {
    out.Policies = IBMStorageProtectPolicyProcessor().ProcessPolicies(newPolicies);
  }
  return out;
}

std::string getPolicyName(const jobSessionItem& row) {
  if (!row.ScheduleName.empty()) return row.ScheduleName;
  if (isDBBackupJob(row.Type)) return "(IDB) localhost";
  if (isReplication(row)) return "(RPL) " + row.Address.value_or("");
  if (row.NodeName.empty()) return "(EXT)";
  return "(EXT) " + row.NodeName;
}

std::vector<utils::JobSessionAsset> assetResolve(const jobSessionItem& row) {
  if (isVMware(row)) return {utils::JobSessionAsset{.Name = row.SubEntity}};
  std::string name = makeAssetName(row.NodeName, row.TcpName);
  if (name.empty() && isReplication(row)) name = row.Address.value_or("");
  if (name.empty()) name = "localhost";
  return {utils::JobSessionAsset{.Name = std::move(name)}};
}

int64_t getJobRetentionTimestamp(const jobSessionItem& row) {
  const int64_t start = row.StartTime.Secs;
  const int64_t end = row.EndTime.Secs;
  if (isDBBackupJob(row.Type)) return start + kNoLimit;
  if (isReplication(row)) return end;

  // The session's own class first, the domain's default class when it has none.
  const std::string& text = !row.Retonly.empty() ? row.Retonly : row.DefaultRetonly;
  if (text.empty()) return end;
  const std::string_view retention = utils::Trim(text, " ");
  if (retention == "NOLIMIT") return start + kNoLimit;

  int64_t days = 0;
  const char* first = retention.data();
  const char* last = first + retention.size();
  auto [ptr, ec] = std::from_chars(first, last, days);
  if (retention.empty() || ec != std::errc() || ptr != last) return end;
  // A number of days beyond any time the records can hold is no retention we can use.
  int64_t span = 0;
  int64_t expiration = 0;
  if (__builtin_mul_overflow(days, kDay, &span) ||
      __builtin_add_overflow(start, span, &expiration)) {
    return end;
  }
  return expiration;
}

std::string getJobLevel(const std::optional<std::string>& level, std::string_view sessionType) {
  if (!level) return std::string(utils::JobLevelNotDefined);
  if (sessionType == "FULL_DBBACKUP") return std::string(utils::JobLevelFull);
  if (sessionType == "INCR_DBBACKUP") return std::string(utils::JobLevelIncremental);
  if (sessionType == "DIFF_DBBACKUP") return std::string(utils::JobLevelDifferential);

  const std::string& l = *level;
  if (l == "SEL" || l == "FULL" || l == "Full" || l == "ARCH" || l == "ARCHIVE" ||
      l == "SELECTIVE" || l == "IMAGEBACKUP" || l == "Periodic Full - Full" ||
      l == "Incremental Forever - Full") {
    return std::string(utils::JobLevelFull);
  }
  if (l == "INCR" || l == "INCREMENTAL" || l == "Incremental" ||
      l == "Periodic Full - Incremental" || l == "Incremental Forever - Incremental") {
    return std::string(utils::JobLevelIncremental);
  }
  if (l == "DIFF" || l == "DIFFERENTIAL" || l == "difffull" || l == "DIFF_DBBACKUP") {
    return std::string(utils::JobLevelDifferential);
  }
  if (l == "log") return std::string(utils::JobLevelTransactional);
  if (l == "BACKUP" || l == "COMMAND" || l == "Unknown" || l == "NOT_DEFINED") {
    return std::string(utils::JobLevelNotDefined);
  }
  utils::AddLog("Job level not defined: " + l + ". Job type: " + std::string(sessionType),
                utils::LogLevel::Warning);
  return std::string(utils::JobLevelNotDefined);
}

std::string getJobType(std::string_view sessionType) {
  const std::string_view t = sessionType;
  if (t == "BACKUP" || t == "NAS Backup" || t == "NAS Backup to TSM Storage" ||
      t == "FULL_DBBACKUP" || t == "INCR_DBBACKUP" || t == "DIFF_DBBACKUP") {
    return std::string(utils::JobTypeBackup);
  }
  if (t == "ARCHIVE") return std::string(utils::JobTypeArchive);
  if (t == "REPLICATION") return std::string(utils::JobTypeReplication);
  if (t == "copy") return std::string(utils::JobTypeCopy);
  if (t == "verify") return std::string(utils::JobTypeVerify);
  utils::AddLog("Job type not defined: " + std::string(t), utils::LogLevel::Warning);
  return std::string(t);
}

}  // namespace IBMStorageProtectV8122
