#include "agent/imports/acronis/acronisV1/api/endpoints/endpoints.h"

#include <utility>

#include "agent/imports/acronis/acronisV1/api/dates.h"
#include "agent/imports/acronis/acronisV1/api/endpoints/processors.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/location_error.h"
#include "base/httpclient/encoding.h"

namespace acronisV1::endpoints {
namespace {

template <class T>
struct DecodedPage {
  T items;
  api::DefaultPaginationResponse paging;
};

// One list page: its records and its cursor. A body that is not such JSON fails with the
// decoder's error.
template <class T>
utils::Result<DecodedPage<T>> DecodePage(const std::string& body) {
  auto parsed = json::Parse(body);
  if (!parsed) return utils::Fail(parsed.error());
  DecodedPage<T> page;
  if (auto st = json::FromValue(*parsed, page.items); !st) return utils::Fail(st.error());
  if (auto st = json::FromValue(*parsed, page.paging); !st) return utils::Fail(st.error());
  return page;
}

const std::string kLimit = std::to_string(api::kPageLimit);

}  // namespace

httpclient::Values TaskQuery(const std::string& start, const std::string& end,
                             std::vector<std::string> policyTypes) {
  return httpclient::Values{
      {"state", {"completed"}},
      {"limit", {kLimit}},
      {"completedAt", {"ge(" + start + ")", "lt(" + end + ")"}},
      {"policyType", std::move(policyTypes)},
  };
}

utils::Result<std::vector<utils::Policy>> EndpointApiClient::GetPolicies() {
  ResourceNameCache cache;
  const ResourceLookup lookup = [this](const std::string& id) -> utils::Result<std::string> {
    auto resource = FindResource(id);
    if (!resource) return utils::Fail(resource.error());
    return resource->Name;
  };
  const httpclient::Values query = {
      {"limit", {kLimit}},
      {"parent_ids", {""}},
      {"include_applied_context", {"true"}},
  };

  std::vector<utils::Policy> policies;
  auto st = apiClient.Paginate(
      kPoliciesPath, query,
      [&](const std::string& body) -> utils::Result<api::DefaultPaginationResponse> {
        auto page = DecodePage<PolicyResponse>(body);
        if (!page) return utils::Fail(utils::WrapErrWithDebug(page.error(), body));
        auto pairs = PolicyProcessor::ToPolicies(page->items, cache, lookup);
        if (!pairs) return utils::Fail(pairs.error());
        policies.insert(policies.end(), pairs->begin(), pairs->end());
        return page->paging;
      });
  if (!st) return utils::Fail(utils::WrapErrWithDebug(st.error(), query));
  return policies;
}

utils::Result<ResourceResponse> EndpointApiClient::FindResource(const std::string& id) {
  http::RequestConfig rc;
  rc.Method = "GET";
  rc.URL = std::string(kResourcesPath) + httpclient::EscapePathSegment(id);
  auto body = apiClient.Request(std::move(rc));
  if (!body) {
    // Only a refused answer has a body to look at; anything else (transport, token) fails.
    const kit::StatusError* refused = kit::StatusErrorOf(body.error());
    if (refused == nullptr) return utils::Fail(utils::WrapErr(body.error()));
    auto answer = json::Unmarshal<ResourceErrorResponse>(refused->Body());
    if (!answer) return utils::Fail(utils::WrapErrWithDebug(answer.error(), refused->Body()));
    if (answer->Code == "ResourceNotFound") return ResourceResponse{};
    return utils::Fail(utils::WrapErr(body.error()));
  }
  auto resource = json::Unmarshal<ResourceResponse>(*body);
  if (!resource) return utils::Fail(utils::WrapErrWithDebug(resource.error(), *body));
  return *resource;
}

utils::Result<std::vector<utils::JobSession>> EndpointApiClient::GetJobSessions(
    const std::string& start, const std::string& end) {
  std::vector<utils::JobSession> sessions;
  auto st = apiClient.Paginate(
      kTasksPath, TaskQuery(start, end, {"backup", "replicate", "policy.backup.azure"}),
      [&](const std::string& body) -> utils::Result<api::DefaultPaginationResponse> {
        auto page = DecodePage<TaskResponse>(body);
        if (!page) return utils::Fail(page.error());
        for (const Task& task : page->items.Items) {
          auto startTime = api::ConvertApiDateToTimestamp(task.EnqueuedAt);
          if (!startTime) return utils::Fail(startTime.error());
          if (auto endTime = api::ConvertApiDateToTimestamp(task.CompletedAt); !endTime) {
            return utils::Fail(endTime.error());
          }
          std::vector<utils::JobSessionLog> logs;
          switch (JobSessionProcessor::LogSourceOf(task)) {
            case LogSource::kNone:
              break;
            case LogSource::kResultError:
              logs.push_back(JobSessionProcessor::ResultErrorLog(task, *startTime));
              break;
            case LogSource::kActivities: {
              auto found = GetTaskActivitiesErrorLogs(task.Id);
              if (!found) return utils::Fail(found.error());
              logs = std::move(*found);
              break;
            }
          }
          auto session = JobSessionProcessor::ToJobSession(task, std::move(logs));
          if (!session) return utils::Fail(session.error());
          sessions.push_back(std::move(*session));
        }
        return page->paging;
      });
  if (!st) return utils::Fail(st.error());
  return sessions;
}

utils::Result<std::vector<utils::JobSessionLog>> EndpointApiClient::GetTaskActivitiesErrorLogs(
    int64_t taskId) {
  const httpclient::Values query = {
      {"limit", {kLimit}},
      {"taskId", {std::to_string(taskId)}},
      {"resultCode", {"ge(warning)"}},
  };
  std::vector<utils::JobSessionLog> entries;
  auto st = apiClient.Paginate(
      kActivitiesPath, query,
      [&](const std::string& body) -> utils::Result<api::DefaultPaginationResponse> {
        auto page = DecodePage<ActivityResponse>(body);
        if (!page) return utils::Fail(utils::WrapErrWithDebug(page.error(), body));
        auto logs = JobSessionProcessor::ActivityLogs(page->items);
        if (!logs) return utils::Fail(logs.error());
        entries.insert(entries.end(), logs->begin(), logs->end());
        // The first page with warnings is all that is read.
        if (!entries.empty()) return api::DefaultPaginationResponse{};
        return page->paging;
      });
  if (!st) return utils::Fail(utils::WrapErrWithDebug(st.error(), taskId));
  return entries;
}

utils::Result<std::vector<utils::RestoreEvidence>> EndpointApiClient::GetRestores(
    const std::string& start, const std::string& end) {
  std::vector<utils::RestoreEvidence> restores;
  auto st = apiClient.Paginate(
      kTasksPath, TaskQuery(start, end, {"recovery"}),
      [&](const std::string& body) -> utils::Result<api::DefaultPaginationResponse> {
        auto page = DecodePage<TaskResponse>(body);
        if (!page) return utils::Fail(utils::WrapErrWithDebug(page.error(), body));
        for (const Task& task : page->items.Items) {
          auto restore = RestoreProcessor::ToRestore(task);
          if (!restore) return utils::Fail(restore.error());
          restores.push_back(std::move(*restore));
        }
        return page->paging;
      });
  if (!st) return utils::Fail(utils::WrapErr(st.error()));
  return restores;
}

}  // namespace acronisV1::endpoints
