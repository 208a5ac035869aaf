#include "agent/imports/azureBackup/azureBackupV1/jobSession.h"

#include <regex>
#include <utility>

#include "agent/imports/kit/status_error.h"
#include "agent/utils/convert.h"
#include "agent/utils/location_error.h"

namespace azureBackupV1 {
namespace {

constexpr char kApiVersion[] = "2024-10-01";
// Job times: UTC with an optional fraction of a second.
constexpr char kJobTimeLayout[] = "2006-01-02T15:04:05.999999999Z";

struct jobListResponse {
  std::vector<jobSessionResponse> Value;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("value", &jobListResponse::Value));
  }
};

// A listed job and the vault whose listing returned it.
struct listedJob {
  jobSessionResponse job;
  std::string rg;
  std::string vault;
};

// The schedule that the run frequency picks.
std::optional<RetentionInfo> scheduleRetention(const std::string& frequency,
                                               const std::optional<RetentionPolicy>& retention) {
  if (!retention) return std::nullopt;
  const std::optional<RetentionSchedule>* schedule = &retention->DailySchedule;
  if (frequency == "Weekly") schedule = &retention->WeeklySchedule;
  if (frequency == "Monthly") schedule = &retention->MonthlySchedule;
  if (frequency == "Yearly") schedule = &retention->YearlySchedule;
  if (!schedule->has_value()) return std::nullopt;
  return RetentionInfo{(*schedule)->Duration.DurationType, (*schedule)->Duration.Count};
}

// The first policy of the asset named `asset` in `assets`, if it has any.
const policyResponse* firstPolicy(AssetTable& assets, const std::string& asset) {
  PolicyTable* policies = assets.Find(asset);
  if (policies == nullptr || policies->empty()) return nullptr;
  return &policies->begin()->second;
}

bool isGone(const utils::Error& err) {
  const kit::StatusError* answer = kit::StatusErrorOf(err);
  return answer != nullptr && answer->Body().find("ResourceNotFound") != std::string::npos;
}

}  // namespace

std::string jobFilter(const std::string& start, const std::string& end, const std::string& operation) {
  return "startTime eq '" + start + "' and endTime eq '" + end + "' and operation eq '" +
         operation + "' and status ne 'InProgress'";
}

std::optional<RetentionInfo> getRetentionInfo(const policyResponse& policy) {
  if (!policy.Properties) return std::nullopt;
  const PolicyProperties& p = *policy.Properties;
  if (p.SubProtection && !p.SubProtection->empty()) {
    const SubProtectionPolicy& first = p.SubProtection->front();
    return scheduleRetention(first.Schedule ? first.Schedule->ScheduleRunFrequency : "", first.Retention);
  }
  if (p.Schedule) {
    if (p.VaultRetention) return scheduleRetention(p.Schedule->ScheduleRunFrequency, p.VaultRetention->VaultRetention);
    if (p.Retention) return scheduleRetention(p.Schedule->ScheduleRunFrequency, p.Retention);
  }
  return std::nullopt;
}

jobSessionDetailResponse createFailedJobSession(const jobSessionResponse& job) {
  jobSessionDetailResponse d;
  d.SessionId = job.SessionId;
  d.Properties.Status = "Failed";
  d.Properties.EntityFriendlyName = job.Properties.EntityFriendlyName;
  d.Properties.StartTime = job.Properties.StartTime;
  d.Properties.EndTime = job.Properties.EndTime;
  d.Properties.ErrorDetails = std::vector<jobSessionDetailError>{
      jobSessionDetailError{kVmGoneCode, std::string(kVmGoneMessage)}};
  PropertyBag bag;
  bag.VMName = job.Properties.EntityFriendlyName;
  bag.RecoveryPointExpiryTimeInUTC = job.Properties.EndTime;
  bag.BackupType = "Full";
  bag.BackupSize = "0 B";
  d.Properties.ExtendedInfo.Bag = std::move(bag);
  return d;
}

utils::Result<std::vector<jobSessionDetailResponse>> AzureBackupClient::fetchJobSessions(
    const std::string& start, const std::string& end, const std::string& operation) {
  // The job listing of every vault, each job with the vault that listed it.
  std::vector<listedJob> jobs;
  httpclient::Values query{{"$filter", {jobFilter(start, end, operation)}}, {"api-version", {kApiVersion}}};
  auto listed = walkVaults("/backupJobs", query,
                           [&jobs](const std::string& body, const std::string& rg,
                                   const std::string& vault) -> utils::Status {
                             auto page = json::Unmarshal<jobListResponse>(body);
                             if (!page) return utils::Fail(page.error());
                             for (auto& job : page->Value) jobs.push_back({std::move(job), rg, vault});
                             return {};
                           });
  if (!listed) return utils::Fail(utils::WrapErr(listed.error()));

  // Each job's detail, asked of its own vault.
  std::vector<jobSessionDetailResponse> details;
  for (const listedJob& listedOne : jobs) {
    const std::string path = VaultPath(listedOne.rg, listedOne.vault) + "/backupJobs/" +
                             httpclient::EscapePathSegment(listedOne.job.SessionId) +
                             "?api-version=" + kApiVersion;
    http::RequestConfig rc;
    rc.Method = "GET";
    rc.URL = subscriptionUrl(path);
    auto body = request(std::move(rc));
    if (!body) {
      if (!isGone(body.error())) return utils::Fail(utils::WrapErr(body.error()));
      // The job's machine is gone: a failed session when its asset is known with a policy.
      for (auto& [rg, vaults] : azurePath()) {
        bool found = false;
        for (auto& [vault, assets] : vaults) {
          if (firstPolicy(assets, listedOne.job.Properties.EntityFriendlyName) != nullptr) {
            details.push_back(createFailedJobSession(listedOne.job));
            found = true;
            break;
          }
        }
        if (found) break;
      }
      continue;
    }

    auto detail = json::Unmarshal<jobSessionDetailResponse>(*body);
    if (!detail) return utils::Fail(utils::WrapErr(detail.error()));
    detail->PolicyName.reset();
    detail->Retention.reset();
    if (VaultTable* vaults = azurePath().Find(listedOne.rg)) {
      if (AssetTable* assets = vaults->Find(listedOne.vault)) {
        if (const policyResponse* policy = firstPolicy(*assets, detail->Properties.EntityFriendlyName)) {
          detail->PolicyName = policy->Name;
          detail->Retention = getRetentionInfo(*policy);
        }
      }
    }
    details.push_back(std::move(*detail));
  }
  return details;
}

utils::Result<std::pair<int64_t, int64_t>> processSessionTimes(const jobSessionDetailResponse& detail) {
  auto start = utils::ConvertDateStringToSeconds(detail.Properties.StartTime, kJobTimeLayout);
  if (!start) return utils::Fail(utils::WrapErrWithDebug(start.error(), detail));
  auto end = utils::ConvertDateStringToSeconds(detail.Properties.EndTime, kJobTimeLayout);
  if (!end) return utils::Fail(utils::WrapErrWithDebug(end.error(), detail));
  return std::make_pair(*start, *end);
}

utils::Result<std::string> calculateSize(const std::optional<PropertyBag>& bag) {
  if (!bag) return std::string("0");
  if (bag->BackupSize) {
    static const std::regex pattern(R"(^(\d+(?:\.\d+)?)\s*([KMGT]B|B)$)");
    std::smatch m;
    if (!std::regex_match(*bag->BackupSize, m, pattern)) {
      return utils::Fail(utils::WrapErrWithDebug(
          utils::Error("Inválid format for size: " + utils::CutQuote(*bag->BackupSize)), *bag));
    }
    return utils::ConvertSize(m[1].str(), m[2].str(), "B");
  }
  const std::pair<const std::optional<std::string>*, const char*> transferred[] = {
      {&bag->DataTransferredInKB, "KB"},
      {&bag->DataTransferredInMb, "MB"},
      {&bag->DataTransferredInGB, "GB"},
      {&bag->DataTransferredInTB, "TB"}};
  for (const auto& [value, unit] : transferred) {
    if (value->has_value()) return utils::ConvertSize(**value, unit, "B");
  }
  return std::string("0");
}

std::string determineJobLevel(const std::optional<PropertyBag>& bag) {
  const std::string type = bag && bag->BackupType ? *bag->BackupType : "";
  if (type == "Incremental" || type == "Incremental backup") return std::string(utils::JobLevelIncremental);
  if (type == "Differential" || type == "Differential backup") return std::string(utils::JobLevelDifferential);
  if (type == "Transaction log backup") return std::string(utils::JobLevelTransactional);
  return std::string(utils::JobLevelFull);
}

int64_t getRetentionMultiplier(const std::string& durationType) {
  if (durationType == "Weeks") return 604800;
  if (durationType == "Months") return 2592000;
  if (durationType == "Years") return 31536000;
  return 86400;
}

std::string processLogs(const jobSessionDetailResponse& detail, int64_t endTime) {
  std::vector<utils::JobSessionLog> logs;
  const auto& p = detail.Properties;
  if (p.Status != "Completed" && p.Status != "InProgress" && p.ErrorDetails) {
    for (const auto& e : *p.ErrorDetails) {
      logs.push_back(utils::JobSessionLog{std::to_string(endTime),
                                          e.ErrorCode ? std::to_string(*e.ErrorCode) : "",
                                          e.ErrorString.value_or("")});
    }
  }
  return json::Marshal(logs);
}

utils::Result<jobSessionItem> processJobSession(const jobSessionDetailResponse& detail) {
  auto times = processSessionTimes(detail);
  if (!times) return utils::Fail(times.error());
  const auto [start, end] = *times;

  int64_t expiration = 0;
  if (detail.Retention) expiration = start + detail.Retention->Count * getRetentionMultiplier(detail.Retention->DurationType);

  const std::string& entity = detail.Properties.EntityFriendlyName;
  std::string policyName = detail.PolicyName && !detail.PolicyName->empty() ? *detail.PolicyName : entity;
  std::string assets = json::Marshal(std::vector<utils::JobSessionAsset>{{entity}});
  std::string logs = processLogs(detail, end);

  auto size = calculateSize(detail.Properties.ExtendedInfo.Bag);
  if (!size) return utils::Fail(size.error());

  return jobSessionItem{std::move(policyName),
                        detail.Properties.Status,
                        start,
                        end,
                        std::move(*size),
                        detail.SessionId,
                        determineJobLevel(detail.Properties.ExtendedInfo.Bag),
                        expiration,
                        std::string(utils::JobTypeBackup),
                        std::move(assets),
                        std::move(logs)};
}

utils::Result<std::vector<jobSessionItem>> processJobSessions(std::vector<jobSessionDetailResponse> details) {
  std::vector<jobSessionItem> items;
  for (auto& detail : details) {
    if (detail.Properties.Status == "InProgress") continue;
    if (detail.Properties.EndTime.empty()) detail.Properties.EndTime = detail.Properties.StartTime;
    auto item = processJobSession(detail);
    if (!item) return utils::Fail(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

utils::Result<std::vector<jobSessionItem>> AzureBackupClient::GetJobSessions(const std::string& start,
                                                                             const std::string& end) {
  auto details = fetchJobSessions(start, end, "Backup");
  if (!details) return utils::Fail(details.error());
  return processJobSessions(std::move(*details));
}

std::vector<utils::JobSession> PrepareJobSessionProcessor::ProcessJobSessions(
    const std::vector<jobSessionItem>& items) const {
  std::vector<utils::JobSession> out;
  out.reserve(items.size());
  for (const auto& i : items) {
    out.push_back(utils::JobSession{i.PolicyName, i.Status, i.StartTime, i.EndTime, i.Size, i.SessionId,
                                    i.Level, i.ExpirationAt, i.Type, i.Assets, i.Logs});
  }
  return out;
}

}  // namespace azureBackupV1
