// The table of the eight Druva workloads and the fan-outs that ask each of them in turn.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/imports/druva/druvaV1/api/endpoints/endpoints.h"

namespace druvaV1::api::handlers {

// The workload keys in the order the fan-outs ask them.
inline const std::vector<std::string>& WorkloadKeys() {
  static const std::vector<std::string> keys = {"azurevm", "fileserver", "hyperv",   "nas",
                                                "ahv",     "oraclesbt",  "sqlserver", "vmware"};
  return keys;
}

// "%s|%s|%s" of the policy's type, name and backupset name.
std::string ResolvePolicyName(const Policy& policy);

class ApiHandler {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<endpoints::EndpointApiInterface>>;
  ApiHandler(std::shared_ptr<ApiClient> apiClient, std::vector<Entry> endpoints)
      : apiClient_(std::move(apiClient)), endpoints_(std::move(endpoints)) {}

  // The client of a workload key; null for a key that is none of the table's.
  std::shared_ptr<endpoints::EndpointApiInterface> Endpoint(const std::string& key) const;

  // The window texts are UTC RFC 3339; "azurevm" gets them as decimal Unix seconds. The first
  // workload error ends a fan-out unchanged.
  utils::Result<std::vector<JobSession>> GetJobSessions(const std::string& startTime,
                                                        const std::string& endTime);
  utils::Result<std::vector<Restore>> GetRestores(const std::string& startTime,
                                                  const std::string& endTime);
  // Every policy with PolicyFullName set.
  utils::Result<std::vector<Policy>> GetPolicies();

  ApiClient& Client() const { return *apiClient_; }

 private:
  utils::Result<std::pair<std::string, std::string>> windowFor(const std::string& key,
                                                               const std::string& startTime,
                                                               const std::string& endTime) const;
  std::shared_ptr<ApiClient> apiClient_;
  std::vector<Entry> endpoints_;
};

// The eight workloads over one shared client.
std::unique_ptr<ApiHandler> GetApiHandler(std::shared_ptr<ApiClient> apiClient);

}  // namespace druvaV1::api::handlers
