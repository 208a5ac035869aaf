// What every Druva workload client answers, and the report routines that the seven
// report-based workloads share: written once over a workload's record types, which supply
//   job:       int64_t GetJobSessionId() const;  api::JobSession ToJobSession(endpoint) const;
//   restore:   int64_t GetRestoreId() const;     api::Restore ToRestore(endpoint) const;
//   policy:    int64_t GetPolicyId() const;      api::Policy ToPolicy(const api::Backupset&) const;
//   backupset: api::Backupset ToBackupset() const;
// and declare their JSON fields.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/imports/druva/druvaV1/api/client.h"
#include "agent/imports/druva/druvaV1/api/records.h"
#include "agent/utils/location_error.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/strings/strings.h"

namespace druvaV1::api::endpoints {

struct FindJobSessionParams {
  int64_t JobId = 0;
  std::string StartTime;  // the window to look in, as the report takes "fromTime"
  std::string EndTime;    // and "endTime"
};

struct FindRestoreParams {
  int64_t JobId = 0;
  std::string StartTime;
  std::string EndTime;
};

class EndpointApiInterface {
 public:
  virtual ~EndpointApiInterface() = default;
  virtual utils::Result<JobSession> FindJobSession(const FindJobSessionParams& params) = 0;
  virtual utils::Result<Restore> FindRestore(const FindRestoreParams& params) = 0;
  virtual utils::Result<std::vector<JobSession>> GetJobSessions(const std::string& startTime,
                                                                const std::string& endTime) = 0;
  virtual utils::Result<std::vector<Policy>> GetPolicies() = 0;
  virtual utils::Result<std::vector<Restore>> GetRestores(const std::string& startTime,
                                                          const std::string& endTime) = 0;
};

// A lookup whose job the service does not report ("job id %d not found", "restore id %d not
// found", "job not found"). Callers test the kind with IsNotFound, never the text.
class NotFoundError final : public utils::ErrorBase {
 public:
  explicit NotFoundError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};
utils::Error NotFound(std::string text);
bool IsNotFound(const utils::Error& err);

// "/phoenix/<endpoint>/v1/orgs/<organization id, escaped>/reports/<report>".
std::string ResolveEndpoint(const std::string& endpoint, const std::string& organizationId,
                            const std::string& report);
// {"fromTime": startTime, "endTime": endTime}.
httpclient::Values ResolveJobsQueryParams(const std::string& startTime, const std::string& endTime);

// The text before the first blank as a signed decimal; 0 and the error when it is none; the
// nearest limit and a range error beyond 64 bits.
utils::Result<int64_t> ParseRetentionChecked(const std::string& text);
// ParseRetention as the records use it: the number, with the error beside it.
int64_t ParseRetention(const std::string& text, utils::Error* err = nullptr);

// The execution details and the data transferred of a report job, alike in most workloads.
struct JobExecutionDetails {
  std::string StartTime;
  std::string EndTime;
  std::string Status;
  std::string ErrorCode;
  std::string ErrorMessage;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("startTime", &JobExecutionDetails::StartTime),
                           json::Field("endTime", &JobExecutionDetails::EndTime),
                           json::Field("status", &JobExecutionDetails::Status),
                           json::Field("errorCode", &JobExecutionDetails::ErrorCode),
                           json::Field("errorMessage", &JobExecutionDetails::ErrorMessage));
  }
};

struct DataTransfer {
  uint64_t DataTransferCloudInBytes = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("dataTransferCloudInBytes", &DataTransfer::DataTransferCloudInBytes));
  }
};

template <class T>
struct ReportPage {
  std::vector<T> Items;
  std::string NextPageToken;
};

namespace detail {

// One report page: the array under `key` and "nextPageToken"; a page that does not decode
// gives the decode error with the body as debug data.
template <class T>
utils::Result<ReportPage<T>> DecodePage(const std::string& body, std::string_view key) {
  auto parsed = json::Parse(body);
  if (!parsed) return utils::Fail(utils::WrapErrWithDebug(parsed.error(), body));
  ReportPage<T> page;
  if (!parsed->is_object()) {
    return utils::Fail(utils::WrapErrWithDebug(utils::Error("report page is not a JSON object"), body));
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (utils::EqualFoldAscii(it.key(), key) && !it.value().is_null()) {
      auto st = json::FromValue(it.value(), page.Items);
      if (!st) {
        return utils::Fail(utils::WrapErrWithDebug(
            utils::Wrapf(std::string(key) + ": ", st.error()), body));
      }
    } else if (utils::EqualFoldAscii(it.key(), "nextPageToken") && !it.value().is_null()) {
      if (!it.value().is_string()) {
        return utils::Fail(utils::WrapErrWithDebug(
            utils::Error("nextPageToken: not a text"), body));
      }
      page.NextPageToken = it.value().template get<std::string>();
    }
  }
  return page;
}

}  // namespace detail

template <class Job>
utils::Result<std::vector<JobSession>> GetJobSessions(const std::string& endpoint, ApiClient& apiClient,
                                                      const std::string& startTime,
                                                      const std::string& endTime) {
  std::vector<JobSession> out;
  auto st = apiClient.Paginate(
      ResolveEndpoint(endpoint, apiClient.GetConfig().OrganizationId, "jobs/backups"),
      ResolveJobsQueryParams(startTime, endTime),
      [&](const std::string& body) -> utils::Result<DefaultPaginationResponse> {
        auto page = detail::DecodePage<Job>(body, "jobs");
        if (!page) return utils::Fail(page.error());
        for (const auto& job : page->Items) out.push_back(job.ToJobSession(endpoint));
        return DefaultPaginationResponse{page->NextPageToken};
      });
  if (!st) return utils::Fail(st.error());
  return out;
}

template <class Job>
utils::Result<JobSession> FindJob(const std::string& endpoint, ApiClient& apiClient,
                                  const FindJobSessionParams& params) {
  JobSession kept;
  auto st = apiClient.Paginate(
      ResolveEndpoint(endpoint, apiClient.GetConfig().OrganizationId, "jobs/backups"),
      ResolveJobsQueryParams(params.StartTime, params.EndTime),
      [&](const std::string& body) -> utils::Result<DefaultPaginationResponse> {
        auto page = detail::DecodePage<Job>(body, "jobs");
        if (!page) return utils::Fail(page.error());
        for (const auto& job : page->Items) {
          if (job.GetJobSessionId() == params.JobId) {
            kept = job.ToJobSession(endpoint);
            break;
          }
        }
        return DefaultPaginationResponse{page->NextPageToken};
      });
  if (!st) return utils::Fail(st.error());
  if (kept.JobId == 0) return utils::Fail(NotFound("job id " + std::to_string(params.JobId) + " not found"));
  return kept;
}

template <class RestoreRecord>
utils::Result<std::vector<Restore>> GetRestores(const std::string& endpoint, ApiClient& apiClient,
                                                const std::string& startTime,
                                                const std::string& endTime) {
  std::vector<Restore> out;
  auto st = apiClient.Paginate(
      ResolveEndpoint(endpoint, apiClient.GetConfig().OrganizationId, "jobs/restores"),
      ResolveJobsQueryParams(startTime, endTime),
      [&](const std::string& body) -> utils::Result<DefaultPaginationResponse> {
        auto page = detail::DecodePage<RestoreRecord>(body, "jobs");
        if (!page) return utils::Fail(page.error());
        for (const auto& r : page->Items) out.push_back(r.ToRestore(endpoint));
        return DefaultPaginationResponse{page->NextPageToken};
      });
  if (!st) return utils::Fail(st.error());
  return out;
}

template <class RestoreRecord>
utils::Result<Restore> FindRestore(const std::string& endpoint, ApiClient& apiClient,
                                   const FindRestoreParams& params) {
  Restore kept;
  auto st = apiClient.Paginate(
      ResolveEndpoint(endpoint, apiClient.GetConfig().OrganizationId, "jobs/restores"),
      ResolveJobsQueryParams(params.StartTime, params.EndTime),
      [&](const std::string& body) -> utils::Result<DefaultPaginationResponse> {
        auto page = detail::DecodePage<RestoreRecord>(body, "jobs");
        if (!page) return utils::Fail(page.error());
        for (const auto& r : page->Items) {
          if (r.GetRestoreId() == params.JobId) {
            kept = r.ToRestore(endpoint);
            break;
          }
        }
        return DefaultPaginationResponse{page->NextPageToken};
      });
  if (!st) return utils::Fail(st.error());
  if (kept.RestoreId == 0) {
    return utils::Fail(NotFound("restore id " + std::to_string(params.JobId) + " not found"));
  }
  return kept;
}

template <class BackupsetRecord>
utils::Result<std::vector<Backupset>> GetBackupsets(const std::string& endpoint, ApiClient& apiClient) {
  std::vector<Backupset> out;
  auto st = apiClient.Paginate(
      ResolveEndpoint(endpoint, apiClient.GetConfig().OrganizationId, "backupsets"), std::nullopt,
      [&](const std::string& body) -> utils::Result<DefaultPaginationResponse> {
        auto page = detail::DecodePage<BackupsetRecord>(body, "backupsets");
        if (!page) return utils::Fail(page.error());
        for (const auto& b : page->Items) out.push_back(b.ToBackupset());
        return DefaultPaginationResponse{page->NextPageToken};
      });
  if (!st) return utils::Fail(st.error());
  return out;
}

template <class PolicyRecord, class BackupsetRecord>
utils::Result<std::vector<Policy>> GetPolicies(const std::string& endpoint, ApiClient& apiClient) {
  auto backupsets = GetBackupsets<BackupsetRecord>(endpoint, apiClient);
  if (!backupsets) return utils::Fail(backupsets.error());
  std::map<int64_t, PolicyRecord> policies;
  auto st = apiClient.Paginate(
      ResolveEndpoint(endpoint, apiClient.GetConfig().OrganizationId, "policies"), std::nullopt,
      [&](const std::string& body) -> utils::Result<DefaultPaginationResponse> {
        auto page = detail::DecodePage<PolicyRecord>(body, "policies");
        if (!page) return utils::Fail(page.error());
        for (auto& p : page->Items) policies.insert_or_assign(p.GetPolicyId(), std::move(p));
        return DefaultPaginationResponse{page->NextPageToken};
      });
  if (!st) return utils::Fail(st.error());
  std::vector<Policy> out;
  for (const auto& b : *backupsets) {
    auto it = policies.find(b.PolicyId);
    if (it != policies.end()) out.push_back(it->second.ToPolicy(b));
  }
  return out;
}

// The client of a report-based workload: every operation is one routine above over the
// workload's records.
template <class Job, class RestoreRecord, class PolicyRecord, class BackupsetRecord>
class ReportClient : public EndpointApiInterface {
 public:
  ReportClient(std::shared_ptr<ApiClient> apiClient, std::string endpoint)
      : apiClient_(std::move(apiClient)), endpoint_(std::move(endpoint)) {}

  utils::Result<JobSession> FindJobSession(const FindJobSessionParams& params) override {
    return FindJob<Job>(endpoint_, *apiClient_, params);
  }
  utils::Result<Restore> FindRestore(const FindRestoreParams& params) override {
    return endpoints::FindRestore<RestoreRecord>(endpoint_, *apiClient_, params);
  }
  utils::Result<std::vector<JobSession>> GetJobSessions(const std::string& startTime,
                                                        const std::string& endTime) override {
    return endpoints::GetJobSessions<Job>(endpoint_, *apiClient_, startTime, endTime);
  }
  utils::Result<std::vector<Policy>> GetPolicies() override {
    return endpoints::GetPolicies<PolicyRecord, BackupsetRecord>(endpoint_, *apiClient_);
  }
  utils::Result<std::vector<Restore>> GetRestores(const std::string& startTime,
                                                  const std::string& endTime) override {
    return endpoints::GetRestores<RestoreRecord>(endpoint_, *apiClient_, startTime, endTime);
  }

 private:
  std::shared_ptr<ApiClient> apiClient_;
  std::string endpoint_;
};

}  // namespace druvaV1::api::endpoints
