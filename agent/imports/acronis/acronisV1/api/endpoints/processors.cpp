#include "agent/imports/acronis/acronisV1/api/endpoints/processors.h"

#include <utility>

#include "agent/imports/acronis/acronisV1/api/dates.h"
#include "agent/imports/kit/logs.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"
#include "base/strings/strings.h"

namespace acronisV1::endpoints {

bool isSuccess(const std::string& code) { return utils::EqualFoldAscii(code, "ok"); }

JobTypeMatch MatchJobType(const Task& task) {
  if (task.Context.Persistent.IsReplicationPlan) {
    return {std::string(utils::JobTypeReplication), true};
  }
  const std::string type = utils::AsciiLowerCopy(task.Policy.Type);
  if (type == "backup") return {std::string(utils::JobTypeBackup), true};
  if (type == "replicate") return {std::string(utils::JobTypeReplication), true};
  if (task.Policy.Type.find("backup") != std::string::npos) {
    return {std::string(utils::JobTypeBackup), true};
  }
  return {std::string(utils::JobTypeBackup), false};
}

std::string resolveJobType(const Task& task) {
  JobTypeMatch match = MatchJobType(task);
  if (!match.defined) {
    utils::AddLog("Job type not defined: " + task.Policy.Type, utils::LogLevel::Warning);
  }
  return match.type;
}

LogSource JobSessionProcessor::LogSourceOf(const Task& task) {
  if (isSuccess(task.Result.Code)) return LogSource::kNone;
  if (task.Result.Error) return LogSource::kResultError;
  return LogSource::kActivities;
}

utils::JobSessionLog JobSessionProcessor::ResultErrorLog(const Task& task, int64_t start) {
  utils::JobSessionLog entry;
  entry.Date = std::to_string(start);
  if (task.Result.Error) {
    entry.ErrorCode = task.Result.Error->Code;
    entry.Message = task.Result.Error->Debug.Msg;
  }
  return entry;
}

utils::Result<std::vector<utils::JobSessionLog>> JobSessionProcessor::ActivityLogs(
    const ActivityResponse& page) {
  std::vector<utils::JobSessionLog> entries;
  for (const Activity& activity : page.Items) {
    if (activity.Result.Warnings.empty()) continue;
    auto created = api::ConvertApiDateToTimestamp(activity.CreatedAt);
    if (!created) return utils::Fail(utils::WrapErr(created.error()));
    for (const ResultIssue& warning : activity.Result.Warnings) {
      entries.push_back(utils::JobSessionLog{std::to_string(*created), warning.Code,
                                             warning.Debug.Msg});
    }
  }
  return entries;
}

std::string JobSessionProcessor::LogsText(std::vector<utils::JobSessionLog> entries) {
  if (entries.empty()) return "";
  kit::KeepLast(entries, utils::MAX_LOGS);
  for (utils::JobSessionLog& entry : entries) {
    entry.Message = kit::CutOverLimit(entry.Message);
    if (entry.Message.empty()) entry.Message = entry.ErrorCode;
  }
  return utils::LogsJson(entries);
}

std::string JobSessionProcessor::AssetsText(const Task& task) {
  if (task.Resource.Name.empty()) return "";
  return utils::AssetsJson({utils::JobSessionAsset{task.Resource.Name}});
}

utils::Result<utils::JobSession> JobSessionProcessor::ToJobSession(
    const Task& task, std::vector<utils::JobSessionLog> logs) {
  auto start = api::ConvertApiDateToTimestamp(task.EnqueuedAt);
  if (!start) return utils::Fail(start.error());
  auto end = api::ConvertApiDateToTimestamp(task.CompletedAt);
  if (!end) return utils::Fail(end.error());

  utils::JobSession session;
  session.PolicyName = task.Policy.Name;
  session.Status = task.Result.Code;
  session.StartTime = *start;
  session.EndTime = *end;
  session.Size = task.Progress.BytesSaved ? std::to_string(*task.Progress.BytesSaved) : "0";
  session.SessionId = std::to_string(task.Id);
  session.Level = std::string(utils::JobLevelNotDefined);
  session.ExpirationAt = *end;
  session.Type = resolveJobType(task);
  session.Assets = AssetsText(task);
  session.Logs = LogsText(std::move(logs));
  return session;
}

utils::Result<utils::RestoreEvidence> RestoreProcessor::ToRestore(const Task& task) {
  auto start = api::ConvertApiDateToTimestamp(task.EnqueuedAt);
  if (!start) return utils::Fail(utils::WrapErrWithDebug(start.error(), task.EnqueuedAt));
  auto end = api::ConvertApiDateToTimestamp(task.CompletedAt);
  if (!end) return utils::Fail(utils::WrapErrWithDebug(end.error(), task.CompletedAt));

  utils::RestoreEvidence restore;
  restore.SessionId = std::to_string(task.Id);
  restore.StartTime = *start;
  restore.EndTime = *end;
  restore.Status = task.Result.Code;
  restore.Size =
      task.Progress.BytesProcessed ? std::to_string(*task.Progress.BytesProcessed) : "0";
  return restore;
}

utils::Result<std::vector<utils::Policy>> PolicyProcessor::ToPolicies(
    const PolicyResponse& page, ResourceNameCache& cache, const ResourceLookup& lookup) {
  std::vector<utils::Policy> policies;
  for (const PolicyItem& item : page.Items) {
    if (item.Policy.empty() || !item.Context) continue;
    const std::string& policyName = item.Policy.front().Name;
    for (const std::string& resourceId : item.Context->Items) {
      std::string name;
      if (auto cached = cache.find(resourceId); cached != cache.end() && !cached->second.empty()) {
        name = cached->second;
      } else {
        auto found = lookup(resourceId);
        if (!found) return utils::Fail(utils::WrapErr(found.error()));
        name = *found;
        cache[resourceId] = name;
      }
      policies.push_back(utils::Policy{policyName, name});
    }
  }
  return policies;
}

}  // namespace acronisV1::endpoints
