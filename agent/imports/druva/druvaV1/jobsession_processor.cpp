#include "agent/imports/druva/druvaV1/jobsession_processor.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/logs.h"
#include "agent/repositories/running_jobs.h"
#include "agent/utils/location_error.h"

namespace druvaV1 {
namespace {

constexpr char kUnknown[] = "Unknown";

int ClampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min() / 8,
                                               std::numeric_limits<int>::max() / 8));
}

}  // namespace

bool isFailure(const std::string& statusName) { return statusName != "Successful"; }

std::string convertAssetToJson(const std::string& asset) {
  return utils::AssetsJson({utils::JobSessionAsset{asset}});
}

api::Policy getJobPolicy(const api::JobSession& jobSession, const std::vector<api::Policy>& policies) {
  api::Policy found;
  found.PolicyType = kUnknown;
  found.PolicyName = kUnknown;
  found.BackupsetName = kUnknown;
  for (const auto& p : policies) {
    if (p.PolicyId != jobSession.PolicyId) continue;
    found.PolicyId = p.PolicyId;
    found.PolicyType = p.PolicyType;
    found.PolicyName = p.PolicyName;
    found.Retention = p.Retention;
    if (p.BackupsetId == jobSession.BackupsetId) {
      found.BackupsetId = p.BackupsetId;
      found.BackupsetName = p.BackupsetName;
      found.AssetName = p.AssetName;
    }
    if (found.BackupsetName != kUnknown) break;
  }
  found.PolicyFullName = found.PolicyType + "|" + found.PolicyName + "|" + found.BackupsetName;
  return found;
}

int64_t getRetentionTimestamp(const api::JobSession& jobSession, const api::Policy& policy,
                              const utils::Zone& location) {
  const std::string& start = jobSession.StartTime.empty() ? jobSession.EndTime : jobSession.StartTime;
  auto read = kit::ReadRFC3339(start);
  const utils::Time base = read ? *read : utils::Now().In(location);
  std::optional<int64_t> smallest;
  auto consider = [&](int64_t tier, int years, int months, int days) {
    if (tier <= 0) return;  // a tier the policy does not have
    int64_t end = base.AddDate(years, months, days).Unix();
    if (!smallest || end < *smallest) smallest = end;
  };
  const auto& r = policy.Retention;
  consider(r.Daily, 0, 0, ClampInt(r.Daily));
  consider(r.Weekly, 0, 0, ClampInt(r.Weekly) * 7);
  consider(r.Monthly, 0, ClampInt(r.Monthly), 0);
  consider(r.Yearly, ClampInt(r.Yearly), 0, 0);
  return smallest.value_or(0);
}

utils::Result<std::string> JobSessionProcessor::convertLogsToJson(const api::JobSession& jobSession) const {
  std::string message = kit::CutOverLimit(jobSession.ErrorMessage);
  auto date = client_.ConvertApiDateToTimestamp(jobSession.EndTime, true);
  if (!date) return utils::Fail(utils::WrapErrWithDebug(date.error(), jobSession.EndTime));
  if (message.empty()) message = jobSession.Status;
  return utils::LogsJson({utils::JobSessionLog{std::to_string(*date), jobSession.ErrorCode, message}});
}

utils::Result<std::vector<utils::JobSession>> JobSessionProcessor::Process(
    const std::vector<api::JobSession>& jobSessions, JobKeys& keys) const {
  std::vector<utils::JobSession> out;
  std::set<std::string> done;
  for (const auto& job : jobSessions) {
    const std::string key = JobKey(job.Endpoint, job.JobId);
    const std::string& startTime = job.StartTime.empty() ? job.EndTime : job.StartTime;
    if (job.EndTime.empty()) {
      if (keys.delivered.contains(key) || keys.stored.contains(key)) continue;
      auto st = repositories::AddRunningJob(
          tool_.ConnectionId, repositories::RunningJobType::Backup,
          RunningJobSession{job.JobId, job.Endpoint, fromDate_, toDate_});
      if (!st) return utils::Fail(st.error());
      keys.stored.insert(key);
      continue;
    }
    if (!done.insert(key).second) continue;  // delivered once
    utils::JobSession s;
    const api::Policy policy = getJobPolicy(job, policies_);
    s.PolicyName = policy.PolicyFullName;
    s.Status = job.Status;
    auto start = client_.ConvertApiDateToTimestamp(startTime, true);
    if (!start) return utils::Fail(start.error());
    auto end = client_.ConvertApiDateToTimestamp(job.EndTime, true);
    if (!end) return utils::Fail(end.error());
    s.StartTime = *start;
    s.EndTime = *end;
    s.Size = std::to_string(job.Size);
    s.SessionId = std::to_string(job.JobId);
    s.Level = std::string(utils::JobLevelIncremental);
    s.Type = std::string(utils::JobTypeBackup);
    s.ExpirationAt = getRetentionTimestamp(job, policy, client_.GetConfig().Location);
    s.Assets = convertAssetToJson(job.Asset);
    if (isFailure(job.Status)) {
      auto logs = convertLogsToJson(job);
      s.Logs = logs ? *logs : "";
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace druvaV1
