#include "agent/imports/druva/druvaV1/api/endpoints/nas/workload.h"

namespace druvaV1::api::endpoints::nas {

std::shared_ptr<EndpointApiInterface> GetEndpointApiClient(std::shared_ptr<ApiClient> apiClient) {
  return std::make_shared<EndpointApiClient>(std::move(apiClient), kEndpoint);
}

}  // namespace druvaV1::api::endpoints::nas
