// The Azure virtual machine workload ("azurevm") of Druva: jobs, progress logs, policies and
// backupsets from the service's job, progress-log and policy interfaces, which take the
// workload and the organization in two headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "agent/imports/druva/druvaV1/api/endpoints/endpoints.h"
#include "base/json/json.h"

namespace druvaV1::api::endpoints::azure {

inline constexpr char kEndpoint[] = "azurevm";
// Recorded once per run when a job's size could not be read.
inline constexpr char kSizeUnreadWarning[] =
    "Druva Azure VM: a job's progress log could not be read; its size is reported as 0";

struct BackupsetInfo {
  int64_t Id = 0;
  std::string Name;
  int64_t PolicyID = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &BackupsetInfo::Id),
                           json::Field("name", &BackupsetInfo::Name),
                           json::Field("policyID", &BackupsetInfo::PolicyID));
  }
};

struct RequestParams {
  azure::BackupsetInfo BackupsetInfo;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("backupsetInfo", &RequestParams::BackupsetInfo));
  }
};

struct Job {
  int64_t JobId = 0;
  int64_t CreatedTS = 0;
  int64_t EndedTS = 0;
  std::string WorkloadName;
  std::string ResourceName;
  azure::RequestParams RequestParams;
  std::string StateLabel;
  int64_t ErrorCode = 0;
  std::string ErrorMsg;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jobID", &Job::JobId),
                           json::Field("createdTS", &Job::CreatedTS),
                           json::Field("endedTS", &Job::EndedTS),
                           json::Field("workloadName", &Job::WorkloadName),
                           json::Field("resourceName", &Job::ResourceName),
                           json::Field("requestParams", &Job::RequestParams),
                           json::Field("stateLabel", &Job::StateLabel),
                           json::Field("errorCode", &Job::ErrorCode),
                           json::Field("errorMsg", &Job::ErrorMsg));
  }
};

struct JobsResponse {
  std::vector<Job> Jobs;
  std::string NextPageToken;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jobs", &JobsResponse::Jobs),
                           json::Field("nextPageToken", &JobsResponse::NextPageToken));
  }
};

struct JobLogStat {
  std::string Message;
  int64_t CreatedTS = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("message", &JobLogStat::Message),
                           json::Field("createdTs", &JobLogStat::CreatedTS));
  }
};

struct JobLogsResponse {
  std::vector<JobLogStat> Stats;
  std::string NextPageToken;
  std::string WorkloadName;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("stats", &JobLogsResponse::Stats),
                           json::Field("nextPageToken", &JobLogsResponse::NextPageToken),
                           json::Field("workloadName", &JobLogsResponse::WorkloadName));
  }
};

struct PolicyRetention {
  int64_t Daily = 0;
  int64_t Weekly = 0;
  int64_t Monthly = 0;
  int64_t Yearly = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("daily", &PolicyRetention::Daily),
                           json::Field("weekly", &PolicyRetention::Weekly),
                           json::Field("monthly", &PolicyRetention::Monthly),
                           json::Field("yearly", &PolicyRetention::Yearly));
  }
};

struct PolicyEntry {
  int64_t PolicyId = 0;
  std::string Name;
  std::string PolicyType;
  PolicyRetention Retention;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("policyId", &PolicyEntry::PolicyId),
                           json::Field("name", &PolicyEntry::Name),
                           json::Field("policyType", &PolicyEntry::PolicyType),
                           json::Field("Retention", &PolicyEntry::Retention));
  }
};

struct PoliciesResponse {
  std::vector<PolicyEntry> Policies;
  std::string NextPageToken;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("policyList", &PoliciesResponse::Policies),
                           json::Field("nextPageToken", &PoliciesResponse::NextPageToken));
  }
};

struct BackupsetEntry {
  int64_t Id = 0;
  std::string Name;
  int64_t PolicyId = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &BackupsetEntry::Id),
                           json::Field("name", &BackupsetEntry::Name),
                           json::Field("policyId", &BackupsetEntry::PolicyId));
  }
};

struct BackupsetsResponse {
  std::vector<BackupsetEntry> Backupsets;
  std::string NextPageToken;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("backupsetList", &BackupsetsResponse::Backupsets),
                           json::Field("nextPageToken", &BackupsetsResponse::NextPageToken));
  }
};

// True when a progress-log message announces the job's size.
bool isSizeLog(const std::string& text);
// The number after "Total Size:", blanks trimmed and dots removed; 0 when there is none.
uint64_t parseLogSize(const std::string& text);

class EndpointApiClient final : public EndpointApiInterface {
 public:
  explicit EndpointApiClient(std::shared_ptr<ApiClient> apiClient)
      : apiClient_(std::move(apiClient)) {}

  utils::Result<JobSession> FindJobSession(const FindJobSessionParams& params) override;
  utils::Result<api::Restore> FindRestore(const FindRestoreParams& params) override;
  utils::Result<std::vector<JobSession>> GetJobSessions(const std::string& startTime,
                                                        const std::string& endTime) override;
  utils::Result<std::vector<Policy>> GetPolicies() override;
  utils::Result<std::vector<api::Restore>> GetRestores(const std::string& startTime,
                                                       const std::string& endTime) override;

 private:
  std::map<std::string, std::string> getRequestHeaders() const;
  utils::Result<Job> findJob(int64_t jobId);
  uint64_t getJobSize(int64_t jobId);
  JobSession parseJobSession(const Job& job);
  api::Restore parseRestoreJob(const Job& job);
  utils::Result<std::vector<Backupset>> getBackupsets();
  utils::Status listJobs(const std::string& jobType, const std::string& startTime,
                         const std::string& endTime, const std::function<void(const Job&)>& use);

  std::shared_ptr<ApiClient> apiClient_;
  std::string endpoint_ = kEndpoint;
};

std::shared_ptr<EndpointApiInterface> GetEndpointApiClient(std::shared_ptr<ApiClient> apiClient);

}  // namespace druvaV1::api::endpoints::azure
