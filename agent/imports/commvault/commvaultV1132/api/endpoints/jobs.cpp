// Job sessions and restores: the finished jobs of the window, read page by page.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "agent/imports/commvault/commvaultV1132/api/endpoints/endpoints.h"
#include "agent/imports/commvault/commvaultV1132/api/endpoints/processors.h"
#include "agent/imports/kit/pager.h"
#include "agent/utils/location_error.h"
#include "base/utils/task_group.h"

namespace commvaultV1132::api::endpoints {
namespace {

const std::vector<int> kSessionJobTypes = {JobTypeBackup,
                                           JobTypeSynthFullBackup,
                                           JobTypeSnapToTape,
                                           JobTypeBackupCopyWorkflow,
                                           JobTypeAuxCopy,
                                           JobTypeAuxCopyScalable,
                                           JobTypeReplication};
const std::vector<int> kRestoreJobTypes = {JobTypeRestore};

std::map<std::string, json::Value> JobsQuery(const std::vector<int>& jobTypes, int64_t offset,
                                             int64_t startTime, int64_t endTime) {
  json::Value paging = json::Value::object();
  paging["limit"] = PageLimit;
  paging["offset"] = offset;
  json::Value range = json::Value::object();
  range["fromTime"] = startTime;
  range["toTime"] = endTime;
  json::Value filter = json::Value::object();
  filter["showAgedJobs"] = true;
  filter["jobTypeList"] = jobTypes;
  filter["endTimeRange"] = std::move(range);
  return {{"category", JobCategoryFinished},
          {"pagingConfig", std::move(paging)},
          {"jobFilter", std::move(filter)}};
}

// Tells a page apart from the others, so that a server that ignores the offset is noticed.
std::string PageKey(const JobsResponse& page) {
  if (page.Jobs.empty()) return "";
  return std::to_string(page.Jobs.front().Summary.JobId) + "-" +
         std::to_string(page.Jobs.back().Summary.JobId) + "-" + std::to_string(page.Jobs.size());
}

}  // namespace

utils::Status EndpointApiClient::readJobs(const std::vector<int>& jobTypes, int64_t startTime,
                                          int64_t endTime, const PageHandler& handle) {
  JobsResponse page;
  return kit::WalkOffsets(
      kit::Paging{"Jobs", apiClient.options().max_pages}, PageLimit,
      [&](int64_t offset) -> utils::Result<kit::OffsetPage> {
        http::RequestConfig rc;
        rc.Method = "POST";
        rc.URL = "Jobs";
        rc.Body = JobsQuery(jobTypes, offset, startTime, endTime);
        auto body = apiClient.Request(std::move(rc));
        if (!body) return utils::Fail(utils::WrapErr(body.error()));
        auto decoded = json::Unmarshal<JobsResponse>(*body);
        if (!decoded) return utils::Fail(utils::WrapErrWithDebug(decoded.error(), *body));
        page = std::move(*decoded);
        return kit::OffsetPage{.items = page.Jobs.size(),
                               .total = page.TotalRecordsWithoutPaging,
                               .key = PageKey(page)};
      },
      [&]() { return handle(page); });
}

utils::Result<JobDetailResponse> EndpointApiClient::getJobDetails(int64_t jobId) {
  http::RequestConfig rc;
  rc.Method = "POST";
  rc.URL = "JobDetails";
  rc.Body = std::map<std::string, json::Value>{{"jobId", jobId}};
  auto body = apiClient.Request(std::move(rc));
  if (!body) return utils::Fail(utils::WrapErr(body.error()));
  auto decoded = json::Unmarshal<JobDetailResponse>(*body);
  if (!decoded) return utils::Fail(utils::WrapErrWithDebug(decoded.error(), *body));
  return decoded;
}

utils::Result<std::vector<JobEvent>> EndpointApiClient::getJobEvents(int64_t jobId) {
  http::RequestConfig rc;
  rc.Method = "GET";
  rc.URL = "Events";
  rc.QueryParams = httpclient::Values{{"jobId", {std::to_string(jobId)}},
                                      {"showInfo", {"false"}},
                                      {"showMinor", {"true"}},
                                      {"showMajor", {"true"}},
                                      {"showCritical", {"true"}}};
  auto body = apiClient.Request(std::move(rc));
  if (!body) return utils::Fail(utils::WrapErr(body.error()));
  auto decoded = json::Unmarshal<JobEventsResponse>(*body);
  if (!decoded) return utils::Fail(utils::WrapErrWithDebug(decoded.error(), *body));
  return std::move(decoded->CommservEvents);
}

utils::Result<int64_t> EndpointApiClient::resolveRetention(const JobSummary& job,
                                                           const JobDetailResponse& details,
                                                           const std::vector<int64_t>& children) {
  // The first child job with a retention of its own decides.
  for (int64_t child : children) {
    auto childDetails = getJobDetails(child);
    if (!childDetails) return utils::Fail(utils::WrapErr(childDetails.error()));
    const int64_t retained = childDetails->Job.JobDetail.GeneralInfo.RetainedUntil;
    if (retained != 0) return RetentionOf(retained);
  }
  return resolveRetentionFromJob(job, details);
}

utils::Result<std::string> EndpointApiClient::resolveLogs(const JobSummary& job,
                                                          const JobDetailResponse& details) {
  if (!NeedsEvents(job)) return std::string();
  auto events = getJobEvents(job.JobId);
  if (!events) return utils::Fail(events.error());
  return LogsOf(job, details, std::move(*events));
}

utils::Result<std::vector<utils::JobSession>> EndpointApiClient::GetJobSessions(int64_t startTime,
                                                                               int64_t endTime) {
  std::vector<utils::JobSession> sessions;
  std::mutex mu;  // guards `sessions`
  // Offset paging over a list that changes while it is read may show a job twice.
  std::set<int64_t> taken;
  utils::TaskGroup tasks(MaxParallelTasks, utils::TaskGroup::Keep::kLastError);

  auto handlePage = [&](const JobsResponse& page) -> utils::Status {
    // Child jobs of the page, by parent, in page order.
    std::map<int64_t, std::vector<int64_t>> children;
    for (const Job& j : page.Jobs) {
      if (j.Summary.VsaParentJobID != 0) {
        children[j.Summary.VsaParentJobID].push_back(j.Summary.JobId);
      }
    }
    for (const Job& j : page.Jobs) {
      const JobSummary& job = j.Summary;
      std::string type = resolveJobType(job);
      if (type.empty() || job.VsaParentJobID != 0) continue;
      if (!taken.insert(job.JobId).second) continue;
      std::vector<int64_t> kids;
      if (auto it = children.find(job.JobId); it != children.end()) kids = it->second;
      tasks.Go([this, &sessions, &mu, job, type = std::move(type),
                kids = std::move(kids)]() -> utils::Status {
        auto details = getJobDetails(job.JobId);
        if (!details) return utils::Fail(details.error());
        auto retention = resolveRetention(job, *details, kids);
        if (!retention) return utils::Fail(retention.error());
        auto logs = resolveLogs(job, *details);
        if (!logs) return utils::Fail(logs.error());
        std::string assets = resolveAssets(job, *details);

        std::lock_guard<std::mutex> lock(mu);
        std::string policyName = resolvePolicyName(*details);
        std::string level = resolveJobLevel(job);
        sessions.push_back(SessionOf(job, type, std::move(level), std::move(policyName),
                                     *retention, std::move(assets), std::move(*logs)));
        return {};
      });
    }
    // The next page is read only once every task of this one has ended.
    return tasks.Wait();
  };

  if (auto st = readJobs(kSessionJobTypes, startTime, endTime, handlePage); !st) {
    return utils::Fail(st.error());
  }
  return sessions;
}

utils::Result<std::vector<utils::RestoreEvidence>> EndpointApiClient::GetRestores(
    int64_t startTime, int64_t endTime) {
  std::vector<utils::RestoreEvidence> restores;
  std::set<int64_t> taken;
  auto handlePage = [&](const JobsResponse& page) -> utils::Status {
    for (const Job& j : page.Jobs) {
      if (taken.insert(j.Summary.JobId).second) restores.push_back(RestoreOf(j.Summary));
    }
    return {};
  };
  if (auto st = readJobs(kRestoreJobTypes, startTime, endTime, handlePage); !st) {
    return utils::Fail(st.error());
  }
  return restores;
}

}  // namespace commvaultV1132::api::endpoints
