// The reading steps of a Commvault run: schedule policies with what they cover, the finished
// jobs of the window as job sessions, and the restore jobs, all through one ApiClient.
//
//   endpoints::EndpointApiClient endpoints(client);
//   auto policies = endpoints.GetPolicies();
//   auto sessions = endpoints.GetJobSessions(start, end);   // Unix seconds
//   auto restores = endpoints.GetRestores(start, end);
//
// Jobs are read 50 to a page; the jobs of a page that need further requests (details, events,
// child jobs' details), and the schedule policies whose associations must be fetched, are
// handled by up to 15 parallel tasks sharing the client's token. The order of the results is
// not fixed. A failing task lets the others finish; then the step fails with the error of the
// task that failed last.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/imports/commvault/commvaultV1132/api/client.h"
#include "agent/imports/commvault/commvaultV1132/api/endpoints/types.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace commvaultV1132::api::endpoints {

// The most tasks of one step that run at once.
inline constexpr int MaxParallelTasks = 15;

class EndpointApiClient {
 public:
  explicit EndpointApiClient(ApiClient& apiClient) : apiClient(apiClient) {}

  // The policy and asset pairs of the schedule policies (duplicates not removed).
  utils::Result<std::vector<utils::Policy>> GetPolicies();
  // The backup, copy, archive and replication jobs that ended in the window.
  utils::Result<std::vector<utils::JobSession>> GetJobSessions(int64_t startTime, int64_t endTime);
  // The restore jobs that ended in the window.
  utils::Result<std::vector<utils::RestoreEvidence>> GetRestores(int64_t startTime,
                                                                 int64_t endTime);

 private:
  // Job list.
  using PageHandler = std::function<utils::Status(const JobsResponse& page)>;
  utils::Status readJobs(const std::vector<int>& jobTypes, int64_t startTime, int64_t endTime,
                         const PageHandler& handle);
  utils::Result<JobDetailResponse> getJobDetails(int64_t jobId);
  utils::Result<std::vector<JobEvent>> getJobEvents(int64_t jobId);
  utils::Result<int64_t> resolveRetention(const JobSummary& job, const JobDetailResponse& details,
                                          const std::vector<int64_t>& children);
  utils::Result<std::string> resolveLogs(const JobSummary& job, const JobDetailResponse& details);

  // Policies.
  utils::Result<std::vector<SchedulePolicy>> getSchedulePolicies();
  utils::Result<std::optional<std::vector<SchedulePolicyAssociation>>> getSchedulePolicyDetails(
      int64_t taskId);
  utils::Result<std::optional<std::vector<PlanEntity>>> getPlanAssociations(int64_t planId);
  utils::Result<std::vector<AssociatedClient>> getClientGroup(int64_t clientGroupId);
  utils::Result<SubClient> getSubClient(int64_t subclientId);
  utils::Result<std::vector<utils::Policy>> resolvePolicyFromPlan(const SchedulePolicy& policy,
                                                                  int64_t planId);
  utils::Result<std::vector<utils::Policy>> resolvePolicyFromClientGroup(
      const SchedulePolicy& policy, int64_t clientGroupId);
  utils::Result<std::vector<utils::Policy>> resolvePolicyFromVirtualServer(
      const SchedulePolicy& policy, int64_t subclientId);

  ApiClient& apiClient;
};

}  // namespace commvaultV1132::api::endpoints
