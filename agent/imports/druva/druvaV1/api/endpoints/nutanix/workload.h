// The Nutanix AHV workload ("ahv") of the Druva reports: its client. Its reports have the
// VMware workload's shape, so it reads them into the same records.
#pragma once

#include <memory>

#include "agent/imports/druva/druvaV1/api/endpoints/endpoints.h"
#include "agent/imports/druva/druvaV1/api/endpoints/vmware/workload.h"

namespace druvaV1::api::endpoints::nutanix {

inline constexpr char kEndpoint[] = "ahv";

using vmware::Backupset;
using vmware::EndpointApiClient;
using vmware::Job;
using vmware::Policy;
using vmware::Restore;

// The workload's client over the run's shared ApiClient.
std::shared_ptr<EndpointApiInterface> GetEndpointApiClient(std::shared_ptr<ApiClient> apiClient);

}  // namespace druvaV1::api::endpoints::nutanix
