#include "agent/imports/druva/druvaV1/api/endpoints/azure/workload.h"

#include <charconv>
#include <string>

#include "agent/utils/logs.h"
#include "base/strings/strings.h"

namespace druvaV1::api::endpoints::azure {
namespace {

constexpr char kJobsPath[] = "/unity/haydn/v1/jobs";

}  // namespace

std::shared_ptr<EndpointApiInterface> GetEndpointApiClient(std::shared_ptr<ApiClient> apiClient) {
  return std::make_shared<EndpointApiClient>(std::move(apiClient));
}

bool isSizeLog(const std::string& text) {
  return text.find("Estimation for Backup completed") != std::string::npos ||
         text.find("Estimation for Restore completed") != std::string::npos;
}

uint64_t parseLogSize(const std::string& text) {
  static constexpr std::string_view kMarker = "Total Size:";
  auto at = text.find(kMarker);
  if (at == std::string::npos) return 0;
  std::string rest = text.substr(at + kMarker.size());
  if (auto next = rest.find(kMarker); next != std::string::npos) rest.resize(next);
  rest = std::string(utils::Trim(rest, " "));
  std::erase(rest, '.');
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || ptr != rest.data() + rest.size() || rest.empty()) return 0;
  return value;
}

std::map<std::string, std::string> EndpointApiClient::getRequestHeaders() const {
  return {{"Workloadname", endpoint_},
          {"Authentities", "pType=org;pID=" + apiClient_->GetConfig().OrganizationId}};
}

utils::Status EndpointApiClient::listJobs(const std::string& jobType, const std::string& startTime,
                                          const std::string& endTime,
                                          const std::function<void(const Job&)>& use) {
  httpclient::Values query{{"jobTypes", {jobType}},
                           {"minCreatedTS", {startTime}},
                           {"maxCreatedTS", {endTime}}};
  // The page is decoded whole before its jobs are used: a page that fails yields nothing.
  return apiClient_->GeneralPaginate(
      kJobsPath, query, getRequestHeaders(),
      [&](const std::string& body) -> utils::Result<DefaultPaginationResponse> {
        auto page = json::Unmarshal<JobsResponse>(body);
        if (!page) return utils::Fail(page.error());
        for (const auto& job : page->Jobs) use(job);
        return DefaultPaginationResponse{page->NextPageToken};
      });
}

utils::Result<std::vector<JobSession>> EndpointApiClient::GetJobSessions(const std::string& startTime,
                                                                         const std::string& endTime) {
  std::vector<JobSession> out;
  auto st = listJobs("backup", startTime, endTime,
                     [&](const Job& job) { out.push_back(parseJobSession(job)); });
  if (!st) return utils::Fail(st.error());
  return out;
}

utils::Result<std::vector<api::Restore>> EndpointApiClient::GetRestores(const std::string& startTime,
                                                                        const std::string& endTime) {
  std::vector<api::Restore> out;
  auto st = listJobs("restore", startTime, endTime,
                     [&](const Job& job) { out.push_back(parseRestoreJob(job)); });
  if (!st) return utils::Fail(st.error());
  return out;
}

utils::Result<Job> EndpointApiClient::findJob(int64_t jobId) {
  http::RequestConfig rc;
  rc.Method = "GET";
  rc.URL = kJobsPath;
  rc.QueryParams = httpclient::Values{{"jobIDs", {std::to_string(jobId)}}};
  rc.Headers = getRequestHeaders();
  auto body = apiClient_->Request(std::move(rc));
  if (!body) return utils::Fail(body.error());
  auto answer = json::Unmarshal<JobsResponse>(*body);
  if (!answer) return utils::Fail(answer.error());
  // The job sought, also when the service sent others beside it.
  for (const auto& job : answer->Jobs) {
    if (job.JobId == jobId) return job;
  }
  return utils::Fail(NotFound("job not found"));
}

utils::Result<JobSession> EndpointApiClient::FindJobSession(const FindJobSessionParams& params) {
  auto job = findJob(params.JobId);
  if (!job) return utils::Fail(job.error());
  return parseJobSession(*job);
}

utils::Result<api::Restore> EndpointApiClient::FindRestore(const FindRestoreParams& params) {
  auto job = findJob(params.JobId);
  if (!job) return utils::Fail(job.error());
  return parseRestoreJob(*job);
}

uint64_t EndpointApiClient::getJobSize(int64_t jobId) {
  uint64_t size = 0;
  auto st = apiClient_->GeneralPaginate(
      "/unity/spectra/v1/progressLog/" + std::to_string(jobId),
      httpclient::Values{{"AllStats", {"true"}}}, getRequestHeaders(),
      [&](const std::string& body) -> utils::Result<DefaultPaginationResponse> {
        auto page = json::Unmarshal<JobLogsResponse>(body);
        if (!page) return utils::Fail(page.error());
        for (const auto& stat : page->Stats) {
          if (isSizeLog(stat.Message)) {
            size = parseLogSize(stat.Message);
            return DefaultPaginationResponse{};  // the rest of the log is not read
          }
        }
        return DefaultPaginationResponse{page->NextPageToken};
      });
  if (!st) {
    utils::AddLog(kSizeUnreadWarning, utils::LogLevel::Warning);
    return 0;
  }
  return size;
}

JobSession EndpointApiClient::parseJobSession(const Job& job) {
  JobSession s;
  s.StartTime = ApiClient::ConvertTimestampToApiDate(job.CreatedTS);
  s.EndTime = ApiClient::ConvertTimestampToApiDate(job.EndedTS);
  s.Size = getJobSize(job.JobId);
  s.ErrorCode = std::to_string(job.ErrorCode);
  s.Endpoint = endpoint_;
  s.JobId = job.JobId;
  s.PolicyId = job.RequestParams.BackupsetInfo.PolicyID;
  s.BackupsetId = job.RequestParams.BackupsetInfo.Id;
  s.Status = job.StateLabel;
  s.Asset = job.ResourceName;
  s.ErrorMessage = job.ErrorMsg;
  return s;
}

api::Restore EndpointApiClient::parseRestoreJob(const Job& job) {
  api::Restore r;
  r.StartTime = ApiClient::ConvertTimestampToApiDate(job.CreatedTS);
  r.EndTime = ApiClient::ConvertTimestampToApiDate(job.EndedTS);
  r.Size = getJobSize(job.JobId);
  r.Endpoint = endpoint_;
  r.RestoreId = job.JobId;
  r.Status = job.StateLabel;
  return r;
}

utils::Result<std::vector<Backupset>> EndpointApiClient::getBackupsets() {
  std::vector<Backupset> out;
  auto st = apiClient_->GeneralPaginate(
      "/unity/trident/v1/backupsets", std::nullopt, getRequestHeaders(),
      [&](const std::string& body) -> utils::Result<DefaultPaginationResponse> {
        auto page = json::Unmarshal<BackupsetsResponse>(body);
        if (!page) return utils::Fail(page.error());
        for (const auto& b : page->Backupsets) {
          out.push_back(Backupset{.BackupsetId = b.Id,
                                  .BackupsetName = b.Name,
                                  .PolicyId = b.PolicyId,
                                  .PolicyName = "",
                                  .AssetName = b.Name});
        }
        return DefaultPaginationResponse{page->NextPageToken};
      });
  if (!st) return utils::Fail(st.error());
  return out;
}

utils::Result<std::vector<Policy>> EndpointApiClient::GetPolicies() {
  auto backupsets = getBackupsets();
  if (!backupsets) return utils::Fail(backupsets.error());
  std::vector<Policy> out;
  auto st = apiClient_->GeneralPaginate(
      "/unity/trident/v2/policies/azurePolicy", httpclient::Values{{"includeRetention", {"true"}}},
      getRequestHeaders(),
      [&](const std::string& body) -> utils::Result<DefaultPaginationResponse> {
        auto page = json::Unmarshal<PoliciesResponse>(body);
        if (!page) return utils::Fail(page.error());
        for (const auto& p : page->Policies) {
          for (const auto& b : *backupsets) {
            if (b.PolicyId != p.PolicyId) continue;
            Policy out_p;
            out_p.PolicyId = p.PolicyId;
            out_p.PolicyType = "Azure";
            out_p.PolicyName = p.Name;
            out_p.BackupsetId = b.BackupsetId;
            out_p.BackupsetName = b.BackupsetName;
            out_p.AssetName = b.AssetName;
            out_p.Retention = api::Retention{.Daily = p.Retention.Daily,
                                             .Weekly = p.Retention.Weekly,
                                             .Monthly = p.Retention.Monthly,
                                             .Yearly = p.Retention.Yearly};
            out.push_back(std::move(out_p));
          }
        }
        return DefaultPaginationResponse{page->NextPageToken};
      });
  if (!st) return utils::Fail(st.error());
  return out;
}

}  // namespace druvaV1::api::endpoints::azure
