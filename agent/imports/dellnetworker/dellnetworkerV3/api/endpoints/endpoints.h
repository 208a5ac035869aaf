// The resources of the NetWorker REST API that the importer reads, and its three steps:
// protection policies with their assets, the job sessions of a window and its restores.
//
// Each step makes one listing request (no paging: the answer is the whole list) and then works
// on the listed items with at most kMaxTasks at a time. A failing item fails the step once the
// items at work have ended (the last error is returned) and no further item is started, so a
// partial list is never handed on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/imports/dellnetworker/dellnetworkerV3/api/client.h"
#include "agent/imports/dellnetworker/dellnetworkerV3/api/endpoints/processors.h"
#include "agent/imports/dellnetworker/dellnetworkerV3/api/endpoints/types.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace dellnetworkerV3::endpoints {

inline constexpr int kMaxTasks = 15;

class EndpointApiClient {
 public:
  explicit EndpointApiClient(api::ApiClient apiClient) : apiClient(std::move(apiClient)) {}

  // The steps. `startTime` and `endTime` are UTC texts "YYYY-MM-DDThh:mm:ssZ".
  utils::Result<std::vector<utils::Policy>> GetPolicies() const;
  utils::Result<std::vector<utils::JobSession>> GetJobSessions(const std::string& startTime,
                                                               const std::string& endTime) const;
  utils::Result<std::vector<utils::RestoreEvidence>> GetRestores(const std::string& startTime,
                                                                 const std::string& endTime) const;

  // The resources. Request errors come back located, decoding errors located with the body.
  utils::Result<std::vector<Job>> getJobs(const std::string& startTime,
                                          const std::string& endTime) const;
  utils::Result<std::vector<Job>> getRestoreJobs(const std::string& startTime,
                                                 const std::string& endTime) const;
  utils::Result<std::vector<Job>> getJobGroup(int64_t jobId) const;
  utils::Result<std::vector<Session>> getSessions(int64_t jobId, const std::string& mode,
                                                  bool isRootJobId) const;
  utils::Result<std::vector<Session>> getSavingSessions(int64_t rootJobId) const;
  utils::Result<std::vector<Session>> getRecoveringSessions(int64_t jobId) const;
  utils::Result<std::vector<Backup>> getBackups(const std::vector<std::string>& backupIds) const;
  utils::Result<std::vector<BackupInstance>> getBackupInstances(const std::string& backupId) const;
  utils::Result<ProtectionGroup> FindProtectionGroup(const std::string& protectionGroupId) const;
  utils::Result<std::vector<Client>> GetProtectionGroupClients(
      const std::string& protectionGroupName) const;
  utils::Result<std::vector<VM>> GetVMs(const std::vector<std::string>& vmUuids) const;
  utils::Result<std::vector<NASDevice>> GetNASDevices(const std::vector<std::string>& names) const;

  // The asset names of a protection group, by its work item type.
  utils::Result<std::vector<std::string>> getAssetsFromProtectionGroup(
      const ProtectionGroup& protectionGroup) const;

  // The data of one main job (its group already read).
  utils::Result<jobSessionData> getBackupJobSession(const Job& job, int64_t rootJobId,
                                                    const std::vector<Job>& dependentJobs) const;
  utils::Result<jobSessionData> getCloneJobSession(const Job& job,
                                                   const std::vector<Job>& dependentJobs) const;

  const api::ApiClient& client() const { return apiClient; }

 private:
  api::ApiClient apiClient;
};

inline EndpointApiClient GetEndpointApiClient(api::ApiClient apiClient) {
  return EndpointApiClient(std::move(apiClient));
}

// The "q" value of a window's jobs: "endTime:['<start>' TO '<end>']".
std::string jobsFilter(const std::string& startTime, const std::string& endTime);

}  // namespace dellnetworkerV3::endpoints
