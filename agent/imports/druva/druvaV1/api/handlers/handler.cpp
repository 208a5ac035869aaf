#include "agent/imports/druva/druvaV1/api/handlers/handler.h"

#include "agent/imports/druva/druvaV1/api/endpoints/azure/workload.h"
#include "agent/imports/druva/druvaV1/api/endpoints/fileserver/workload.h"
#include "agent/imports/druva/druvaV1/api/endpoints/hyperv/workload.h"
#include "agent/imports/druva/druvaV1/api/endpoints/nas/workload.h"
#include "agent/imports/druva/druvaV1/api/endpoints/nutanix/workload.h"
#include "agent/imports/druva/druvaV1/api/endpoints/oracledtc/workload.h"
#include "agent/imports/druva/druvaV1/api/endpoints/sqlserver/workload.h"
#include "agent/imports/druva/druvaV1/api/endpoints/vmware/workload.h"

namespace druvaV1::api::handlers {

std::string ResolvePolicyName(const Policy& policy) {
  return policy.PolicyType + "|" + policy.PolicyName + "|" + policy.BackupsetName;
}

std::unique_ptr<ApiHandler> GetApiHandler(std::shared_ptr<ApiClient> apiClient) {
  namespace ep = endpoints;
  std::vector<ApiHandler::Entry> table = {
      {ep::azure::kEndpoint, ep::azure::GetEndpointApiClient(apiClient)},
      {ep::fileserver::kEndpoint, ep::fileserver::GetEndpointApiClient(apiClient)},
      {ep::hyperv::kEndpoint, ep::hyperv::GetEndpointApiClient(apiClient)},
      {ep::nas::kEndpoint, ep::nas::GetEndpointApiClient(apiClient)},
      {ep::nutanix::kEndpoint, ep::nutanix::GetEndpointApiClient(apiClient)},
      {ep::oracledtc::kEndpoint, ep::oracledtc::GetEndpointApiClient(apiClient)},
      {ep::sqlserver::kEndpoint, ep::sqlserver::GetEndpointApiClient(apiClient)},
      {ep::vmware::kEndpoint, ep::vmware::GetEndpointApiClient(apiClient)},
  };
  return std::make_unique<ApiHandler>(std::move(apiClient), std::move(table));
}

std::shared_ptr<endpoints::EndpointApiInterface> ApiHandler::Endpoint(const std::string& key) const {
  for (const auto& [k, client] : endpoints_) {
    if (k == key) return client;
  }
  return nullptr;
}

utils::Result<std::pair<std::string, std::string>> ApiHandler::windowFor(
    const std::string& key, const std::string& startTime, const std::string& endTime) const {
  if (key != endpoints::azure::kEndpoint) return std::make_pair(startTime, endTime);
  auto from = apiClient_->ConvertApiDateToTimestamp(startTime);
  if (!from) return utils::Fail(from.error());
  auto to = apiClient_->ConvertApiDateToTimestamp(endTime);
  if (!to) return utils::Fail(to.error());
  return std::make_pair(std::to_string(*from), std::to_string(*to));
}

utils::Result<std::vector<JobSession>> ApiHandler::GetJobSessions(const std::string& startTime,
                                                                  const std::string& endTime) {
  std::vector<JobSession> out;
  for (const auto& [key, client] : endpoints_) {
    auto window = windowFor(key, startTime, endTime);
    if (!window) return utils::Fail(window.error());
    auto list = client->GetJobSessions(window->first, window->second);
    if (!list) return utils::Fail(list.error());
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

utils::Result<std::vector<Restore>> ApiHandler::GetRestores(const std::string& startTime,
                                                            const std::string& endTime) {
  std::vector<Restore> out;
  for (const auto& [key, client] : endpoints_) {
    auto window = windowFor(key, startTime, endTime);
    if (!window) return utils::Fail(window.error());
    auto list = client->GetRestores(window->first, window->second);
    if (!list) return utils::Fail(list.error());
    out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

utils::Result<std::vector<Policy>> ApiHandler::GetPolicies() {
  std::vector<Policy> out;
  for (const auto& entry : endpoints_) {
    auto list = entry.second->GetPolicies();
    if (!list) return utils::Fail(list.error());
    out.insert(out.end(), list->begin(), list->end());
  }
  for (auto& p : out) p.PolicyFullName = ResolvePolicyName(p);
  return out;
}

}  // namespace druvaV1::api::handlers
