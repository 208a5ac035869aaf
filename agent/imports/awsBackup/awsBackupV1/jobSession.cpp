#include "agent/imports/awsBackup/awsBackupV1/jobSession.h"

#include "base/utils/timefmt.h"

namespace awsBackupV1 {
namespace {

const awsapi::BackupPlanSummary* FindPlan(const awsapi::BackupJob& job,
                                          const std::vector<awsapi::BackupPlanSummary>& plans) {
  if (!job.CreatedBy) return nullptr;
  for (const auto& p : plans) {
    if (p.BackupPlanId == job.CreatedBy->BackupPlanId) return &p;
  }
  return nullptr;
}

}  // namespace

std::vector<utils::JobSession> PrepareJobSessionProcessor::ProcessJobSessions(
    const std::vector<jobSessionItem>& items) const {
  std::vector<utils::JobSession> out;
  out.reserve(items.size());
  for (const jobSessionItem& i : items) {
    utils::JobSession s;
    s.PolicyName = i.PolicyName;
    s.Status = i.Status;
    s.StartTime = i.StartTime;
    s.EndTime = i.EndTime;
    s.Size = i.Size;
    s.SessionId = i.SessionId;
    s.Level = i.Level;
    s.ExpirationAt = i.ExpirationAt;
    s.Type = i.Type;
    s.Assets = i.Assets;
    s.Logs = i.Logs;
    out.push_back(std::move(s));
  }
  return out;
}

bool SkippedJobState(const std::string& state) {
  return state == "RUNNING" || state == "ABORTING" || state == "PENDING" || state == "CREATED";
}

std::string getDefaultResourceName(const awsapi::BackupJob& job) {
  std::string name = job.ResourceArn.substr(job.ResourceArn.rfind(':') + 1);
  if (job.ResourceName) name += " (" + *job.ResourceName + ")";
  return name;
}

utils::Result<jobSessionItem> createJobSessionItem(
    const awsapi::BackupJob& job, const std::vector<awsapi::BackupPlanSummary>& plans,
    const PlanRules& rules, std::chrono::system_clock::time_point now) {
  jobSessionItem row;
  const awsapi::BackupPlanSummary* plan = FindPlan(job, plans);

  if (plan) row.PolicyName = plan->BackupPlanName;
  else if (job.ResourceName) row.PolicyName = *job.ResourceName;
  else row.PolicyName = getDefaultResourceName(job);

  row.ExpirationAt = utils::Time::FromTimePoint(now).AddDate(999, 0, 0).Unix();
  if (plan) {
    auto got = rules(plan->BackupPlanId);
    if (!got) return utils::Fail(got.error());
    for (const awsapi::BackupRule& r : *got) {
      if (r.RuleId != job.CreatedBy->BackupRuleId) continue;
      if (r.DeleteAfterDays) {
        // Counted from the job's creation, when the recovery point was made.
        row.ExpirationAt = utils::Time::FromUnix(job.CreationDate.value)
                               .AddDate(0, 0, static_cast<int>(*r.DeleteAfterDays))
                               .Unix();
      }
      break;
    }
  }

  row.Assets = utils::AssetsJson({{getDefaultResourceName(job)}});
  row.Status = job.MessageCategory ? *job.MessageCategory : "-";
  std::vector<utils::JobSessionLog> logs;
  if ((job.State == "FAILED" || row.Status != "SUCCESS") && job.StatusMessage) {
    logs.push_back({std::to_string(job.CompletionDate.value), "error", *job.StatusMessage});
  }
  row.Logs = utils::LogsJson(logs);
  row.Size = job.BackupSizeInBytes ? std::to_string(*job.BackupSizeInBytes) : "0";
  row.StartTime = job.CreationDate.value;
  row.EndTime = job.CompletionDate.value;
  row.SessionId = job.BackupJobId;
  row.Level = utils::JobLevelFull;
  row.Type = utils::JobTypeBackup;
  return row;
}

}  // namespace awsBackupV1
