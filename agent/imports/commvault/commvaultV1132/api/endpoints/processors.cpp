#include "agent/imports/commvault/commvaultV1132/api/endpoints/processors.h"

#include <set>
#include <string_view>
#include <utility>

#include "agent/imports/kit/logs.h"
#include "agent/utils/convert.h"
#include "agent/utils/logs.h"
#include "base/error/error.h"
#include "base/strings/strings.h"

namespace commvaultV1132::api::endpoints {
namespace {

constexpr std::string_view kScheduledForDeletion = " : scheduled for deletion";

}  // namespace

std::string resolveJobType(const JobSummary& job) {
  if (utils::EqualFoldAscii(job.JobType, "live update")) return "";
  switch (job.OpType) {
    case JobTypeBackup:
    case JobTypeSynthFullBackup:
    case JobTypeSnapToTape:
    case JobTypeVM:
    case JobTypeVMSyntheticFull:
      return std::string(utils::JobTypeBackup);
    case JobTypeAuxCopy:
    case JobTypeBackupCopyWorkflow:
    case JobTypeAuxCopyScalable:
      return std::string(utils::JobTypeCopy);
    case JobTypeArchive:
      return std::string(utils::JobTypeArchive);
    case JobTypeReplication:
      return std::string(utils::JobTypeReplication);
    default:
      break;
  }
  if (job.JobType.find("Backup") != std::string::npos) return std::string(utils::JobTypeBackup);
  utils::AddLog("Job type not defined: " + job.JobType +
                    ". Operation type: " + std::to_string(job.OpType),
                utils::LogLevel::Warning);
  return "";
}

std::string resolveJobLevel(const JobSummary& job) {
  switch (job.BackupLevel) {
    case JobLevelIdCopy:
    case JobLevelIdFull:
    case JobLevelIdSynthFull:
      return std::string(utils::JobLevelFull);
    case JobLevelIdIncremental:
      return std::string(utils::JobLevelIncremental);
    case JobLevelIdDifferential:
      return std::string(utils::JobLevelDifferential);
    default:
      break;
  }
  utils::AddLog("Job level not defined: " + job.BackupLevelName +
                    ". Backup level id: " + std::to_string(job.BackupLevel),
                utils::LogLevel::Warning);
  return std::string(utils::JobLevelNotDefined);
}

std::string resolvePolicyNameFromPlan(const JobDetailResponse& details) {
  std::string name = details.Job.JobDetail.GeneralInfo.Plan.PlanName.value_or("");
  if (auto at = name.find(kScheduledForDeletion); at != std::string::npos) name.resize(at);
  return name;
}

std::string resolvePolicyName(const JobDetailResponse& details) {
  const JobGeneralInfo& info = details.Job.JobDetail.GeneralInfo;
  if (info.TaskData && !info.TaskData->TaskName.empty()) return info.TaskData->TaskName;
  if (info.Plan.PlanName) return resolvePolicyNameFromPlan(details);
  if (utils::EqualFoldAscii(info.JobStartedFrom, "interactive") ||
      utils::EqualFoldAscii(info.StoragePolicy.StoragePolicyName, "unavailable")) {
    return "Interactive " + info.Subclient.SubclientName;
  }
  utils::AddLog(
      "Empty policy name.\n Job Details Response: " + utils::CutQuote(json::Marshal(details)),
      utils::LogLevel::Warning);
  return "";
}

int64_t RetentionOf(int64_t retainedUntil) {
  return retainedUntil < 0 ? utils::GetPermanentRetentionTime() : retainedUntil;
}

int64_t resolveRetentionFromJob(const JobSummary& job, const JobDetailResponse& details) {
  const int64_t retained = details.Job.JobDetail.GeneralInfo.RetainedUntil;
  if (retained != 0) return RetentionOf(retained);
  if (job.JobType == "Archive") return utils::GetPermanentRetentionTime();
  return job.JobEndTime;
}

std::string resolveAssets(const JobSummary& job, const JobDetailResponse& details) {
  std::vector<utils::JobSessionAsset> assets;
  const JobSubclient& sub = job.Subclient;
  if (sub.ApplicationId == BigDataAppsApplicationId && sub.ClientName.ends_with("_IndexServer") &&
      sub.InstanceName == "classicIndexInstance") {
    assets.push_back({sub.CommCellName});
  } else if (job.AppTypeName == "Virtual Server") {
    const auto& status = details.Job.JobDetail.ClientStatusInfo;
    if (!status || !status->VmStatus || status->VmStatus->empty()) return "";
    std::set<std::string> seen;
    for (const VmStatusEntry& vm : *status->VmStatus) {
      if (seen.insert(vm.VmName).second) assets.push_back({vm.VmName});
    }
  } else {
    assets.push_back({job.DestClientName.empty() ? sub.CommCellName : job.DestClientName});
  }
  return utils::AssetsJson(assets);
}

bool NeedsEvents(const JobSummary& job) { return job.Status != "Completed"; }

std::string LogsOf(const JobSummary& job, const JobDetailResponse& details,
                   std::vector<JobEvent> events) {
  if (!NeedsEvents(job)) return "";
  kit::KeepFirst(events, utils::MAX_LOGS);
  std::vector<utils::JobSessionLog> logs;
  logs.reserve(events.size());
  for (JobEvent& e : events) {
    logs.push_back({std::to_string(e.TimeSource), std::move(e.EventCodeString),
                    kit::CutAtLimit(e.Description)});
  }
  if (logs.empty()) {
    std::string message = job.PendingReason.empty()
                              ? details.Job.JobDetail.ProgressInfo.ReasonForJobDelay
                              : job.PendingReason;
    if (message.empty()) return "";
    logs.push_back({std::to_string(job.JobStartTime), job.PendingReasonErrorCode,
                    kit::CutAtLimit(message)});
  }
  return utils::LogsJson(logs);
}

utils::RestoreEvidence RestoreOf(const JobSummary& job) {
  return utils::RestoreEvidence{.SessionId = std::to_string(job.JobId),
                                .StartTime = job.JobStartTime,
                                .EndTime = job.JobEndTime,
                                .Status = job.Status,
                                .Size = std::to_string(job.SizeOfApplication)};
}

utils::JobSession SessionOf(const JobSummary& job, std::string type, std::string level,
                            std::string policyName, int64_t expiration, std::string assets,
                            std::string logs) {
  return utils::JobSession{.PolicyName = std::move(policyName),
                           .Status = job.Status,
                           .StartTime = job.JobStartTime,
                           .EndTime = job.JobEndTime,
                           .Size = std::to_string(job.SizeOfApplication),
                           .SessionId = std::to_string(job.JobId),
                           .Level = std::move(level),
                           .ExpirationAt = expiration,
                           .Type = std::move(type),
                           .Assets = std::move(assets),
                           .Logs = std::move(logs)};
}

}  // namespace commvaultV1132::api::endpoints
