#include "agent/imports/dellnetworker/dellnetworkerV3/api/endpoints/endpoints.h"

#include <mutex>
#include <optional>
#include <utility>

#include "agent/utils/location_error.h"
#include "base/httpclient/encoding.h"
#include "base/utils/task_group.h"

namespace dellnetworkerV3::endpoints {
namespace {

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    out += values[i];
  }
  return out;
}

http::RequestConfig getRequest(std::string path, std::vector<std::string> q = {}) {
  http::RequestConfig rc;
  rc.Method = "GET";
  rc.URL = std::move(path);
  if (!q.empty()) rc.QueryParams = httpclient::Values{{"q", std::move(q)}};
  return rc;
}

// One resource: the request's error located, a decoding error located with the body.
template <class T>
utils::Result<T> fetch(const api::ApiClient& client, http::RequestConfig rc) {
  auto body = client.Request(std::move(rc));
  if (!body) return utils::Fail(utils::WrapErr(body.error()));
  auto decoded = json::Unmarshal<T>(*body);
  if (!decoded) return utils::Fail(utils::WrapErrWithDebug(decoded.error(), *body));
  return std::move(*decoded);
}

// Works on `items` with at most kMaxTasks at a time. Once an item has failed no further one is
// started; the last error stored is returned after every item at work has ended.
template <class Item, class Work>
utils::Status fanOut(const std::vector<const Item*>& items, const Work& work) {
  utils::TaskGroup group(kMaxTasks, utils::TaskGroup::Keep::kLastError);
  for (const Item* item : items) {
    group.Go([&group, &work, item]() -> utils::Status {
      if (group.Failed()) return {};
      return work(*item);
    });
  }
  return group.Wait();
}

template <class Item>
std::vector<const Item*> all(const std::vector<Item>& items) {
  std::vector<const Item*> out;
  out.reserve(items.size());
  for (const Item& i : items) out.push_back(&i);
  return out;
}

}  // namespace

std::string jobsFilter(const std::string& startTime, const std::string& endTime) {
  return "endTime:['" + startTime + "' TO '" + endTime + "']";
}

// --- resources -------------------------------------------------------------------------------

utils::Result<std::vector<Job>> EndpointApiClient::getJobs(const std::string& startTime,
                                                           const std::string& endTime) const {
  auto answer = fetch<JobsResponse>(apiClient, getRequest("jobs", {jobsFilter(startTime, endTime)}));
  if (!answer) return utils::Fail(answer.error());
  return std::move(answer->Jobs);
}

utils::Result<std::vector<Job>> EndpointApiClient::getRestoreJobs(
    const std::string& startTime, const std::string& endTime) const {
  auto answer = fetch<JobsResponse>(
      apiClient,
      getRequest("jobs", {jobsFilter(startTime, endTime) + " and type:\"recover job\""}));
  if (!answer) return utils::Fail(answer.error());
  return std::move(answer->Jobs);
}

utils::Result<std::vector<Job>> EndpointApiClient::getJobGroup(int64_t jobId) const {
  auto answer = fetch<JobsResponse>(apiClient, getRequest("jobgroups/" + std::to_string(jobId)));
  if (!answer) return utils::Fail(answer.error());
  return std::move(answer->Jobs);
}

utils::Result<std::vector<Session>> EndpointApiClient::getSessions(int64_t jobId,
                                                                   const std::string& mode,
                                                                   bool isRootJobId) const {
  std::vector<std::string> q = {(isRootJobId ? "rootJobId:" : "jobId:") + std::to_string(jobId)};
  if (!mode.empty()) q.push_back("mode:" + mode);
  auto answer = fetch<SessionsResponse>(apiClient, getRequest("sessions", std::move(q)));
  if (!answer) return utils::Fail(answer.error());
  return std::move(answer->Sessions);
}

utils::Result<std::vector<Session>> EndpointApiClient::getSavingSessions(int64_t rootJobId) const {
  return getSessions(rootJobId, "Saving", true);
}

utils::Result<std::vector<Session>> EndpointApiClient::getRecoveringSessions(int64_t jobId) const {
  return getSessions(jobId, "Recovering", false);
}

utils::Result<std::vector<Backup>> EndpointApiClient::getBackups(
    const std::vector<std::string>& backupIds) const {
  auto answer =
      fetch<BackupsResponse>(apiClient, getRequest("backups", {"id:" + joined(backupIds)}));
  if (!answer) return utils::Fail(answer.error());
  return std::move(answer->Backups);
}

utils::Result<std::vector<BackupInstance>> EndpointApiClient::getBackupInstances(
    const std::string& backupId) const {
  auto answer = fetch<BackupsInstancesResponse>(
      apiClient, getRequest("backups/" + httpclient::EscapePathSegment(backupId) + "/instances"));
  if (!answer) return utils::Fail(answer.error());
  return std::move(answer->BackupInstances);
}

utils::Result<ProtectionGroup> EndpointApiClient::FindProtectionGroup(
    const std::string& protectionGroupId) const {
  return fetch<ProtectionGroup>(
      apiClient, getRequest("protectiongroups/" + httpclient::EscapePathSegment(protectionGroupId)));
}

utils::Result<std::vector<Client>> EndpointApiClient::GetProtectionGroupClients(
    const std::string& protectionGroupName) const {
  auto answer = fetch<ClientsResponse>(
      apiClient, getRequest("clients", {"protectionGroups:" + protectionGroupName}));
  if (!answer) return utils::Fail(answer.error());
  return std::move(answer->Clients);
}

utils::Result<std::vector<VM>> EndpointApiClient::GetVMs(
    const std::vector<std::string>& vmUuids) const {
  auto answer = fetch<VMsResponse>(apiClient, getRequest("vmware/vms", {"uuid:" + joined(vmUuids)}));
  if (!answer) return utils::Fail(answer.error());
  return std::move(answer->VMs);
}

utils::Result<std::vector<NASDevice>> EndpointApiClient::GetNASDevices(
    const std::vector<std::string>& names) const {
  auto answer =
      fetch<NASDevicesResponse>(apiClient, getRequest("nasdevices", {"name:" + joined(names)}));
  if (!answer) return utils::Fail(answer.error());
  return std::move(answer->NasDevices);
}

// --- policies --------------------------------------------------------------------------------

utils::Result<std::vector<std::string>> EndpointApiClient::getAssetsFromProtectionGroup(
    const ProtectionGroup& protectionGroup) const {
  std::vector<std::string> assets;
  switch (assetLookupOf(protectionGroup)) {
    case AssetLookup::kNone:
      break;
    case AssetLookup::kClients: {
      auto clients = GetProtectionGroupClients(protectionGroup.Name);
      if (!clients) return utils::Fail(clients.error());
      for (const Client& c : *clients) assets.push_back(c.Hostname);
      break;
    }
    case AssetLookup::kVMs: {
      auto vms = GetVMs(protectionGroup.VmwareWorkItemSelection->VmUuids);
      if (!vms) return utils::Fail(vms.error());
      for (const VM& vm : *vms) assets.push_back(vm.Hostname);
      break;
    }
    case AssetLookup::kNASDevices: {
      auto devices = GetNASDevices(*protectionGroup.WorkItems);
      if (!devices) return utils::Fail(devices.error());
      for (const NASDevice& d : *devices) assets.push_back(d.Name);
      break;
    }
  }
  return assets;
}

utils::Result<std::vector<utils::Policy>> EndpointApiClient::GetPolicies() const {
  // This listing's errors are handed on as they are (not located, no body as debug data).
  auto body = apiClient.Request(getRequest("protectionpolicies"));
  if (!body) return utils::Fail(body.error());
  auto answer = json::Unmarshal<PolicyResponse>(*body);
  if (!answer) return utils::Fail(answer.error());

  std::mutex mu;
  std::vector<utils::Policy> rows;
  auto st = fanOut(all(answer->ProtectionPolicies), [&](const ProtectionPolicy& policy) -> utils::Status {
    for (const Workflow& workflow : policy.Workflows) {
      std::vector<std::string> assets;
      for (const std::string& groupId : workflow.ProtectionGroups) {
        auto group = FindProtectionGroup(groupId);
        if (!group) return utils::Fail(group.error());
        auto found = getAssetsFromProtectionGroup(*group);
        if (!found) return utils::Fail(found.error());
        assets.insert(assets.end(), found->begin(), found->end());
      }
      for (const Action& action : workflow.Actions) {
        if (!isBackupOrCloneAction(action)) continue;
        const std::string name = parsePolicyName(policy.Name, workflow.Name, action.Name);
        for (utils::Policy& row : policyRows(name, assets)) {
          std::lock_guard<std::mutex> lock(mu);
          rows.push_back(std::move(row));
        }
      }
    }
    return {};
  });
  if (!st) return utils::Fail(st.error());
  return rows;
}

// --- job sessions ----------------------------------------------------------------------------

utils::Result<jobSessionData> EndpointApiClient::getBackupJobSession(
    const Job& job, int64_t rootJobId, const std::vector<Job>& dependentJobs) const {
  jobSessionData data = getBackupJobSessionDataFromJobs(dependentJobs, job);

  // The Saving sessions of the whole root job, not only of this main job.
  auto sessions = getSavingSessions(rootJobId);
  if (!sessions) return utils::Fail(sessions.error());
  const std::vector<std::string> ids = saveSetIds(*sessions);

  std::string retentionTime;
  if (!ids.empty()) {
    auto backups = getBackups(ids);
    if (!backups) return utils::Fail(backups.error());
    for (const Backup& backup : *backups) {
      auto bytes = parseSizeToBytes(backup.Size);
      if (!bytes) return utils::Fail(utils::WrapErr(bytes.error()));
      if (auto st = addBytes(data.Size, *bytes); !st) return utils::Fail(utils::WrapErr(st.error()));
      if (!retentionTime.empty()) continue;
      auto instances = getBackupInstances(backup.Id);
      if (!instances) return utils::Fail(instances.error());
      for (const BackupInstance& instance : *instances) {
        if (!instance.Clone) retentionTime = instance.RetentionTime;
      }
    }
  }
  data.ExpirationAt = retentionTime.empty() ? job.EndTime : retentionTime;
  return data;
}

utils::Result<jobSessionData> EndpointApiClient::getCloneJobSession(
    const Job& job, const std::vector<Job>& dependentJobs) const {
  auto sessions = getSessions(job.Id, "", false);
  if (!sessions) return utils::Fail(sessions.error());
  auto data = getCloneJobSessionData(job, dependentJobs, *sessions);
  if (!data) return utils::Fail(utils::WrapErr(data.error()));
  return data;
}

utils::Result<std::vector<utils::JobSession>> EndpointApiClient::GetJobSessions(
    const std::string& startTime, const std::string& endTime) const {
  auto jobs = getJobs(startTime, endTime);
  if (!jobs) return utils::Fail(jobs.error());

  std::vector<const Job*> mainJobs;
  for (const Job& job : *jobs) {
    // The type first, so that an unknown type is reported even for a job that is no main job.
    if (!isValidImportJobType(job.Type)) continue;
    if (!isMainJob(job)) continue;
    mainJobs.push_back(&job);
  }

  std::mutex mu;
  std::vector<utils::JobSession> sessions;
  auto st = fanOut(mainJobs, [&](const Job& job) -> utils::Status {
    const int64_t rootJobId = job.RootParentJobId != 0 ? job.RootParentJobId : job.Id;
    auto dependentJobs = getJobGroup(rootJobId);
    if (!dependentJobs) return utils::Fail(dependentJobs.error());

    auto data = isCloneJob(job) ? getCloneJobSession(job, *dependentJobs)
                                : getBackupJobSession(job, rootJobId, *dependentJobs);
    if (!data) return utils::Fail(data.error());
    if (data->ActionName.empty() && !data->Assets.empty()) data->ActionName = data->Assets.front().Name;

    auto start = apiClient.ConvertApiDateToTimestamp(job.StartTime, true);
    if (!start) return utils::Fail(start.error());
    auto end = apiClient.ConvertApiDateToTimestamp(job.EndTime, true);
    if (!end) return utils::Fail(end.error());
    auto expiration = apiClient.ConvertApiDateToTimestamp(data->ExpirationAt, true);
    if (!expiration) return utils::Fail(expiration.error());

    std::string assets = parseJobSessionAssetsToJsonString(data->Assets);
    std::string logs = parseJobSessionLogsToJsonString(data->Logs);

    std::lock_guard<std::mutex> lock(mu);
    sessions.push_back(
        PrepareJobSession(job, *data, *start, *end, *expiration, std::move(assets), std::move(logs)));
    return {};
  });
  if (!st) return utils::Fail(st.error());
  return sessions;
}

// --- restores --------------------------------------------------------------------------------

utils::Result<std::vector<utils::RestoreEvidence>> EndpointApiClient::GetRestores(
    const std::string& startTime, const std::string& endTime) const {
  auto jobs = getRestoreJobs(startTime, endTime);
  if (!jobs) return utils::Fail(jobs.error());

  std::mutex mu;
  std::vector<utils::RestoreEvidence> restores;
  auto st = fanOut(all(*jobs), [&](const Job& job) -> utils::Status {
    auto sessions = getRecoveringSessions(job.Id);
    if (!sessions) return utils::Fail(sessions.error());
    int64_t size = 0;
    for (const Session& s : *sessions) {
      if (!s.Size) continue;
      auto bytes = parseSizeToBytes(*s.Size);
      if (!bytes) return utils::Fail(utils::WrapErr(bytes.error()));
      if (auto added = addBytes(size, *bytes); !added) return utils::Fail(utils::WrapErr(added.error()));
    }
    auto start = apiClient.ConvertApiDateToTimestamp(job.StartTime, true);
    if (!start) return utils::Fail(start.error());
    auto end = apiClient.ConvertApiDateToTimestamp(job.EndTime, true);
    if (!end) return utils::Fail(end.error());

    std::lock_guard<std::mutex> lock(mu);
    restores.push_back(utils::RestoreEvidence{std::to_string(job.Id), *start, *end,
                                              getJobStatus(job), std::to_string(size)});
    return {};
  });
  if (!st) return utils::Fail(st.error());
  return restores;
}

}  // namespace dellnetworkerV3::endpoints
