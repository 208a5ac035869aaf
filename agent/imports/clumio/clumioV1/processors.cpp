#include "agent/imports/clumio/clumioV1/processors.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/imports/clumio/clumioV1/dates.h"
#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/logs.h"
#include "agent/repositories/running_jobs.h"
#include "agent/utils/location_error.h"

namespace clumioV1 {
namespace {

using utils::Fail;
using utils::Result;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A retention value from the product, bounded so that the calendar arithmetic stays within the
// years a time can hold (a retention of more than a few thousand years means no end anyway).
int Bounded(int64_t value, int64_t limit) {
  return static_cast<int>(std::clamp<int64_t>(value, -limit, limit));
}

utils::Status StoreRunning(const repositories::ToolSetting& tool, const Task& task,
                           const char* category) {
  return repositories::AddClumioRunningTask(repositories::ClumioRunningTask{
      .Id = 0, .ConnectionId = tool.ConnectionId, .TaskId = task.Id, .TaskCategory = category});
}

}  // namespace

std::vector<utils::Policy> PolicyProcessor::Process(const std::vector<PolicyAsset>& pairs) const {
  std::vector<utils::Policy> out;
  out.reserve(pairs.size());
  for (const PolicyAsset& pair : pairs) out.push_back({pair.PolicyName, pair.AssetName});
  return out;
}

JobSessionProcessor GetJobSessionProcessor(repositories::ToolSetting tool, ClientInterface& client,
                                           std::vector<PolicyAsset> policyAssets,
                                           std::vector<Policy> policies) {
  return JobSessionProcessor(std::move(tool), client, std::move(policyAssets), std::move(policies));
}

RestoreEvidenceProcessor GetRestoreEvidenceProcessor(repositories::ToolSetting tool,
                                                     ClientInterface& client) {
  return RestoreEvidenceProcessor(std::move(tool), client);
}

Result<std::vector<utils::JobSession>> JobSessionProcessor::Process(
    const std::vector<Task>& tasks) const {
  std::vector<utils::JobSession> sessions;
  const utils::Zone location = client.GetConfig().Location;
  for (const Task& task : tasks) {
    if (task.Level == "protection_group_backup") continue;
    if (!task.EndTime) {
      if (auto st = StoreRunning(tool, task, kCategoryBackup); !st) {
        return Fail(utils::WrapErr(st.error()));
      }
      continue;
    }

    auto pair = std::find_if(policyAssets.begin(), policyAssets.end(),
                             [&task](const PolicyAsset& p) { return p.AssetId == task.AssetId; });
    const bool matched = pair != policyAssets.end();
    const PolicyAsset policyAsset =
        matched ? *pair : PolicyAsset{"", "Unknown", task.AssetId, "Unknown"};
    const std::string assets =
        utils::AssetsJson({utils::JobSessionAsset{matched ? policyAsset.AssetName : ""}});

    auto start = convertApiDateToTimestamp(task.CreatedTime);
    if (!start) return Fail(utils::WrapErrWithDebug(start.error(), task.CreatedTime));
    auto end = convertApiDateToTimestamp(*task.EndTime);
    if (!end) return Fail(utils::WrapErrWithDebug(end.error(), *task.EndTime));

    uint64_t size = 0;
    if (task.StartTime) {
      auto to = incrementTime(*task.StartTime, std::chrono::seconds(1));
      if (!to) return Fail(to.error());
      auto stats = client.GetTaskProtectionStatistics(task.AssetId, *task.StartTime, *to);
      if (!stats) return Fail(stats.error());
      size = stats->Size;
    }

    const PolicyOperation operation = getPolicyOperation(task, policies, policyAsset);

    std::string logs;
    if (task.Status != "completed") {
      // Details that cannot be read or converted leave the session without them.
      auto details = client.GetTaskDetails(task.Id);
      auto converted =
          convertLogsToJson(details ? std::move(*details) : std::vector<TaskDetail>{});
      if (converted) logs = std::move(*converted);
    }

    sessions.push_back(utils::JobSession{
        .PolicyName = policyAsset.PolicyName,
        .Status = task.Status,
        .StartTime = *start,
        .EndTime = *end,
        .Size = std::to_string(size),
        .SessionId = task.Id,
        .Level = getJobLevel(task.Level),
        .ExpirationAt = getRetentionTimestamp(task, operation, location),
        .Type = std::string(utils::JobTypeBackup),
        .Assets = assets,
        .Logs = std::move(logs),
    });
  }
  return sessions;
}

Result<std::vector<utils::RestoreEvidence>> RestoreEvidenceProcessor::Process(
    const std::vector<Task>& tasks) const {
  std::vector<utils::RestoreEvidence> restores;
  for (const Task& task : tasks) {
    if (!task.EndTime) {
      if (auto st = StoreRunning(tool, task, kCategoryRestore); !st) {
        return Fail(utils::WrapErr(st.error()));
      }
      continue;
    }
    auto start = convertApiDateToTimestamp(task.CreatedTime);
    if (!start) return Fail(start.error());
    auto end = convertApiDateToTimestamp(*task.EndTime);
    if (!end) return Fail(end.error());
    restores.push_back({task.Id, *start, *end, task.Status, "0"});
  }
  return restores;
}

Result<std::string> convertLogsToJson(const std::vector<TaskDetail>& details) {
  std::vector<TaskDetail> last = details;
  kit::KeepLast(last, utils::MAX_LOGS);
  std::vector<utils::JobSessionLog> logs;
  for (const TaskDetail& detail : last) {
    if (detail.Message.empty() || detail.Severity.empty() || detail.Date.empty()) continue;
    auto date = convertApiDateToTimestamp(detail.Date);
    if (!date) return Fail(date.error());
    logs.push_back({std::to_string(*date), detail.Severity, kit::CutAtLimit(detail.Message)});
  }
  return utils::LogsJson(logs);
}

std::string getAssetOperationType(std::string_view assetType) {
  if (Contains(assetType, "protection_group_s3")) return "protection_group_backup";
  return std::string(assetType);
}

PolicyOperation getPolicyOperation(const Task& task, const std::vector<Policy>& policies,
                                   const PolicyAsset& policyAsset) {
  const std::string sought = getAssetOperationType(task.AssetType);
  auto policy = std::find_if(policies.begin(), policies.end(),
                             [&](const Policy& p) { return p.Id == policyAsset.PolicyId; });
  if (policy != policies.end()) {
    for (const PolicyOperation& op : policy->Operations) {
      if (Contains(op.Type, sought)) return op;
    }
  }
  return PolicyOperation{.Type = task.AssetType, .RetentionUnit = "days", .RetentionValue = 0};
}

std::string getJobLevel(std::string_view taskType) {
  if (Contains(taskType, "snapshot") || Contains(taskType, "seeding")) {
    return std::string(utils::JobLevelFull);
  }
  if (Contains(taskType, "log_backup")) return std::string(utils::JobLevelTransactional);
  return std::string(utils::JobLevelIncremental);
}

int64_t getRetentionTimestamp(const Task& task, const PolicyOperation& operation,
                              const utils::Zone& location) {
  if (!task.StartTime) {
    auto created = kit::ReadRFC3339(task.CreatedTime);
    return created ? created->Unix() : utils::Now().Unix();
  }
  auto parsed = kit::ReadRFC3339(*task.StartTime);
  if (!parsed) return utils::Now().Unix();
  const utils::Time start = parsed->In(location);
  const std::string& unit = operation.RetentionUnit;
  const int64_t value = operation.RetentionValue;
  utils::Time expiry = start;
  if (unit == "hours") {
    expiry = start.Add(std::chrono::hours(Bounded(value, 2'000'000)));
  } else if (unit == "days") {
    expiry = start.AddDate(0, 0, Bounded(value, 3'650'000));
  } else if (unit == "weeks") {
    expiry = start.AddDate(0, 0, 7 * Bounded(value, 520'000));
  } else if (unit == "months") {
    expiry = start.AddDate(0, Bounded(value, 120'000), 0);
  } else if (unit == "years") {
    expiry = start.AddDate(Bounded(value, 10'000), 0, 0);
  }
  return expiry.Unix();
}

}  // namespace clumioV1
