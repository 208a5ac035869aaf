#include "agent/imports/dellnetworker/dellnetworkerV3/api/endpoints/processors.h"

#include <set>
#include <utility>

#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/logs.h"
#include "agent/utils/logs.h"
#include "base/error/error.h"

namespace dellnetworkerV3::endpoints {
namespace {

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (value == w) return true;
  }
  return false;
}

}  // namespace

std::string parsePolicyName(std::string_view policyName, std::string_view workflowName,
                            std::string_view actionName) {
  std::string out;
  if (!policyName.empty()) out.append(policyName).append("|");
  if (!workflowName.empty()) out.append(workflowName).append("|");
  out.append(actionName.empty() ? std::string_view("Unknown") : actionName);
  return out;
}

std::string getJobStatus(const Job& job) {
  if (job.CompletionStatus && !job.CompletionStatus->empty()) return *job.CompletionStatus;
  return job.ExitCode != 0 ? "Failed" : "Succeeded";
}

utils::Result<int64_t> parseSizeToBytes(const Size& size) {
  int64_t factor = 1;
  if (size.Unit == "KB") {
    factor = int64_t{1} << 10;
  } else if (size.Unit == "MB") {
    factor = int64_t{1} << 20;
  } else if (size.Unit == "GB") {
    factor = int64_t{1} << 30;
  } else if (size.Unit == "TB") {
    factor = int64_t{1} << 40;
  }
  int64_t bytes = 0;
  if (__builtin_mul_overflow(size.Value, factor, &bytes)) {
    return utils::Fail("size out of range: " + std::to_string(size.Value) + " " + size.Unit);
  }
  return bytes;
}

utils::Status addBytes(int64_t& total, int64_t bytes) {
  int64_t sum = 0;
  if (__builtin_add_overflow(total, bytes, &sum)) {
    return utils::Fail("size out of range: " + std::to_string(total) + " + " +
                       std::to_string(bytes) + " bytes");
  }
  total = sum;
  return {};
}

std::string getJobLevel(std::string_view level) {
  if (level.empty()) return std::string(utils::JobLevelNotDefined);
  if (level == "1") return std::string(utils::JobLevelDifferential);
  if (isOneOf(level, {"full", "Full", "SynthFull"})) return std::string(utils::JobLevelFull);
  if (isOneOf(level, {"incr", "Incr", "IncrSynthFull", "incr_synth_full"})) {
    return std::string(utils::JobLevelIncremental);
  }
  if (isOneOf(level, {"TxnLog", "txnlog"})) return std::string(utils::JobLevelTransactional);
  if (!isOneOf(level, {"skip", "Skip", "Manual", "Migration", "migration"})) {
    utils::AddLog("Job level not defined: " + utils::CutQuote(level), utils::LogLevel::Warning);
  }
  return std::string(utils::JobLevelNotDefined);
}

std::string getBackupLevel(std::string_view current, std::string_view level) {
  if (current.empty()) return std::string(level);
  if (level.empty()) return std::string(current);
  if (isOneOf(current, {"1", "Incr", "incr", "TxnLog", "txnlog", "IncrSynthFull",
                        "incr_synth_full"})) {
    return std::string(current);
  }
  return std::string(level);
}

bool isValidImportJobType(std::string_view jobType) {
  if (isOneOf(jobType, {"save job", "clone job", "savefs job", "vproxysave job",
                        "backup action job", "bootstrap save job"})) {
    return true;
  }
  if (!isOneOf(jobType, {"task job", "recover job", "utility job", "workflow job",
                         "probe action job", "Client push master job", "generic remote command",
                         "Client push to master job", "check connectivity action job"})) {
    utils::AddLog("Job type not defined: " + utils::CutQuote(jobType), utils::LogLevel::Warning);
  }
  return false;
}

bool isMainJob(const Job& job) { return job.ParentJobId == job.RootParentJobId; }
bool isCloneJob(const Job& job) { return job.Type == "clone job"; }
bool isWorkflowJob(const Job& job) { return job.Type == "workflow job"; }

bool isFailureJob(const Job& job) {
  return (job.CompletionStatus && *job.CompletionStatus != "Succeeded") || job.ExitCode != 0;
}

bool isSavingSession(const Session& session) { return session.Mode == "Saving"; }
bool sessionHasSaveSetId(const Session& session) {
  return !session.SaveSetId.empty() && session.SaveSetId != "0";
}

std::string getJobType(const Job& job) {
  return std::string(isCloneJob(job) ? utils::JobTypeCopy : utils::JobTypeBackup);
}

utils::JobSessionLog parseJobSessionLog(const Job& job) {
  utils::JobSessionLog log;
  auto date = kit::UnixSeconds(job.EndTime);
  log.Date = std::to_string(date ? *date : 0);
  const std::string message = job.Message.value_or("");
  log.Message = message.empty() ? std::string(utils::Plverror) : kit::CutOverLimit(message);
  return log;
}

jobSessionData getBackupJobSessionDataFromJobs(const std::vector<Job>& dependentJobs,
                                               const Job& parentJob) {
  jobSessionData data;
  const bool isMainJobFailure = isFailureJob(parentJob);
  for (const Job& job : dependentJobs) {
    if (isCloneJob(job)) continue;
    if (isWorkflowJob(job)) {
      if (job.Name) data.PolicyName = *job.Name;
      if (job.WorkflowName) data.WorkflowName = *job.WorkflowName;
    }
    if (job.PolicyActionName) data.ActionName = *job.PolicyActionName;
    data.Level = getBackupLevel(data.Level, job.Level.value_or(""));
    if (isMainJobFailure && data.Logs.size() < utils::MAX_LOGS && isFailureJob(job) &&
        job.Message) {
      data.Logs.push_back(parseJobSessionLog(job));
    }
    if (job.ClientHostname && !job.ClientHostname->empty()) {
      data.Assets.push_back(utils::JobSessionAsset{*job.ClientHostname});
    }
  }
  if (data.Assets.empty() && parentJob.RunOnHost) {
    data.Assets.push_back(utils::JobSessionAsset{*parentJob.RunOnHost});
  }
  return data;
}

std::vector<std::string> saveSetIds(const std::vector<Session>& sessions) {
  std::vector<std::string> ids;
  for (const Session& s : sessions) {
    if (sessionHasSaveSetId(s)) ids.push_back(s.SaveSetId);
  }
  return ids;
}

utils::Result<jobSessionData> getCloneJobSessionData(const Job& job,
                                                     const std::vector<Job>& dependentJobs,
                                                     const std::vector<Session>& sessions) {
  jobSessionData data;
  if (job.PolicyActionName) data.ActionName = *job.PolicyActionName;
  if (job.WorkflowName) data.WorkflowName = *job.WorkflowName;
  for (const Job& j : dependentJobs) {
    if (isWorkflowJob(j) && j.Name) {
      data.PolicyName = *j.Name;
      break;
    }
  }
  for (const Session& s : sessions) {
    if (isSavingSession(s)) {
      data.Assets.push_back(utils::JobSessionAsset{s.ClientHostname});
    } else if (s.Size) {
      auto bytes = parseSizeToBytes(*s.Size);
      if (!bytes) return utils::Fail(bytes.error());
      if (auto st = addBytes(data.Size, *bytes); !st) return utils::Fail(st.error());
    }
  }
  if (isFailureJob(job) && job.Message) data.Logs.push_back(parseJobSessionLog(job));
  if (data.Assets.empty() && job.RunOnHost) {
    data.Assets.push_back(utils::JobSessionAsset{*job.RunOnHost});
  }
  data.ExpirationAt = job.EndTime;
  data.Level = "full";
  return data;
}

std::vector<utils::JobSessionAsset> removeDuplicatedAssets(
    const std::vector<utils::JobSessionAsset>& assets) {
  std::vector<utils::JobSessionAsset> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& a : assets) {
    if (seen.insert(a.Name).second) out.push_back(a);
  }
  return out;
}

std::vector<utils::JobSessionLog> removeDuplicatedLogs(const std::vector<utils::JobSessionLog>& logs) {
  std::vector<utils::JobSessionLog> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& l : logs) {
    if (seen.insert(l.Message).second) out.push_back(l);
  }
  return out;
}

std::string parseJobSessionAssetsToJsonString(const std::vector<utils::JobSessionAsset>& assets) {
  if (assets.empty()) return "";
  return json::Marshal(removeDuplicatedAssets(assets));
}

std::string parseJobSessionLogsToJsonString(const std::vector<utils::JobSessionLog>& logs) {
  if (logs.empty()) return "";
  auto kept = removeDuplicatedLogs(logs);
  kit::KeepFirst(kept, utils::MAX_LOGS);
  return json::Marshal(kept);
}

utils::JobSession PrepareJobSession(const Job& job, const jobSessionData& data, int64_t startTime,
                                    int64_t endTime, int64_t expirationAt, std::string assets,
                                    std::string logs) {
  utils::JobSession s;
  s.PolicyName = parsePolicyName(data.PolicyName, data.WorkflowName, data.ActionName);
  s.Status = getJobStatus(job);
  s.StartTime = startTime;
  s.EndTime = endTime;
  s.Size = std::to_string(data.Size);
  s.SessionId = std::to_string(job.Id);
  s.Level = getJobLevel(data.Level);
  s.ExpirationAt = expirationAt;
  s.Type = getJobType(job);
  s.Assets = std::move(assets);
  s.Logs = std::move(logs);
  return s;
}

bool isProtectionGroupClient(const ProtectionGroup& group) { return group.WorkItemType == "Client"; }
bool isProtectionGroupVmware(const ProtectionGroup& group) { return group.WorkItemType == "VMware"; }
bool isProtectionGroupNASDevice(const ProtectionGroup& group) {
  return group.WorkItemType == "NASDevice";
}

AssetLookup assetLookupOf(const ProtectionGroup& group) {
  if (isProtectionGroupClient(group)) {
    // Absent work items ask the group's clients; a present empty list asks nothing.
    if (!group.WorkItems || !group.WorkItems->empty()) return AssetLookup::kClients;
    return AssetLookup::kNone;
  }
  if (isProtectionGroupVmware(group)) {
    if (group.VmwareWorkItemSelection && !group.VmwareWorkItemSelection->VmUuids.empty()) {
      return AssetLookup::kVMs;
    }
    return AssetLookup::kNone;
  }
  if (isProtectionGroupNASDevice(group)) {
    if (group.WorkItems && !group.WorkItems->empty()) return AssetLookup::kNASDevices;
    return AssetLookup::kNone;
  }
  return AssetLookup::kNone;
}

bool isBackupOrCloneAction(const Action& action) {
  return action.ActionSpecificData.Backup.has_value() || action.ActionSpecificData.Clone.has_value();
}

std::vector<utils::Policy> policyRows(const std::string& policyName,
                                      const std::vector<std::string>& assets) {
  std::vector<utils::Policy> rows;
  if (assets.empty()) {
    rows.push_back(utils::Policy{policyName, ""});
    return rows;
  }
  for (const auto& a : assets) rows.push_back(utils::Policy{policyName, a});
  return rows;
}

}  // namespace dellnetworkerV3::endpoints
