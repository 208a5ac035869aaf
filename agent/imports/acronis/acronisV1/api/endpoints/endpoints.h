// The endpoint layer: the lists the importer reads from the Acronis API, each turned into the
// agent's records by the processors.
#pragma once

#include <string>
#include <vector>

#include "agent/imports/acronis/acronisV1/api/client.h"
#include "agent/imports/acronis/acronisV1/api/endpoints/types.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace acronisV1::endpoints {

inline constexpr const char* kPoliciesPath = "/api/policy_management/v4/policies";
inline constexpr const char* kResourcesPath = "/api/resource_management/v4/resources/";
inline constexpr const char* kTasksPath = "/api/task_manager/v2/tasks";
inline constexpr const char* kActivitiesPath = "/api/task_manager/v2/activities";

class EndpointApiClient {
 public:
  explicit EndpointApiClient(api::ApiClient& apiClient) : apiClient(apiClient) {}

  // Every protection policy with each resource it is applied to.
  utils::Result<std::vector<utils::Policy>> GetPolicies();
  // A resource by its id; a resource the product no longer knows ("ResourceNotFound") gives
  // an empty one.
  utils::Result<ResourceResponse> FindResource(const std::string& id);
  // The backup and replication tasks completed in [start, end) (UTC texts of the API's form).
  utils::Result<std::vector<utils::JobSession>> GetJobSessions(const std::string& start,
                                                               const std::string& end);
  // The warnings of a task's activities: those of the first activity page that has any.
  utils::Result<std::vector<utils::JobSessionLog>> GetTaskActivitiesErrorLogs(int64_t taskId);
  // The recovery tasks completed in [start, end).
  utils::Result<std::vector<utils::RestoreEvidence>> GetRestores(const std::string& start,
                                                                 const std::string& end);

 private:
  api::ApiClient& apiClient;
};

inline EndpointApiClient GetEndpointApiClient(api::ApiClient& apiClient) {
  return EndpointApiClient(apiClient);
}

// The filters of a window's task list, for the given policy types.
httpclient::Values TaskQuery(const std::string& start, const std::string& end,
                             std::vector<std::string> policyTypes);

}  // namespace acronisV1::endpoints
