#include "agent/imports/dellnetworker/dellnetworkerV3/api/client.h"

#include <chrono>
#include <utility>

#include "agent/imports/kit/base64.h"
#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/location_error.h"

namespace dellnetworkerV3::api {

std::string ApiClient::URL(std::string_view path) const {
  std::string url = "https://" + config.Host + ":" + config.Port;
  url += kApiPath;
  url += path;
  return url;
}

utils::Result<std::string> ApiClient::Request(http::RequestConfig requestConfig) const {
  requestConfig.URL = URL(requestConfig.URL);
  requestConfig.Headers["Accept"] = "application/json";
  requestConfig.Headers["Authorization"] =
      kit::BasicAuthorization(config.Username, config.Password);
  requestConfig.Retries = 5;
  requestConfig.RetryWaitMax = std::chrono::seconds(60);
  // Certificates are verified whatever this says; a server with its own certificate is trusted
  // through the machine's trust store.
  requestConfig.UseSSL = true;

  auto resp = http::GetHttpClient(requestConfig)->Do();
  if (!resp) return utils::Fail(resp.error());
  if (resp->status == 200 || resp->status == 201) return std::move(resp->body);
  return utils::Fail(
      kit::RequestError(resp->status, resp->reason, std::move(resp->body), requestConfig.URL));
}

utils::Result<int64_t> ApiClient::ConvertApiDateToTimestamp(std::string_view date,
                                                            bool /*inLocation*/) const {
  // Placing the instant in the run's zone leaves its Unix seconds as they are.
  auto seconds = kit::UnixSeconds(date);
  if (!seconds) return utils::Fail(utils::WrapErr(seconds.error()));
  return *seconds;
}

}  // namespace dellnetworkerV3::api
