#include "agent/imports/commvault/commvaultV1132/api/client.h"

#include <map>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/imports/kit/status_error.h"
#include "agent/utils/location_error.h"
#include "agent/utils/redact.h"
#include "base/json/json.h"

namespace commvaultV1132::api {
namespace {

struct LoginError {
  std::string ErrLogMessage;
  int64_t ErrorCode = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("errLogMessage", &LoginError::ErrLogMessage),
                           json::Field("errorCode", &LoginError::ErrorCode));
  }
};

// The login's answer. Holds the token: never written anywhere.
struct LoginResponse {
  std::string Token;
  std::vector<LoginError> ErrList;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("token", &LoginResponse::Token),
                           json::Field("errList", &LoginResponse::ErrList));
  }
};

// `message` is the product's text (or its whole answer): quoted cut.
utils::Error LoginRefused(std::string_view message, int64_t code, int status,
                          const std::string& reason) {
  return kit::StatusErrorWithText("error message: " + utils::CutQuote(message) +
                                      ", error code: " + std::to_string(code) +
                                      " and status: " + kit::StatusLine(status, reason),
                                  status, reason);
}

}  // namespace

std::string TrimApiURL(std::string url) {
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

ApiClient::ApiClient(Config config, ClientOptions options)
    : config_(std::move(config)),
      options_(options),
      accessToken_([this] { return generateAccessToken(); }, kit::TokenSource::Resolution::kSeconds,
                   options.clock) {}

std::string ApiClient::resolveURL(const std::string& path) const {
  return config_.ApiURL + "/commandcenter/api/" + path;
}

http::ClientSettings ApiClient::Settings() {
  http::ClientSettings settings = http::DefaultClientSettings();
  settings.follow_redirects = false;
  return settings;
}

int64_t ApiClient::ExpiresOn() const {
  auto at = accessToken_.RenewAt();
  if (!at) return 0;
  return std::chrono::floor<std::chrono::seconds>(*at).time_since_epoch().count();
}

utils::Result<kit::Token> ApiClient::generateAccessToken() {
  // The password travels in its Base64 form: a server that echoes the login must not show it.
  utils::AddSecret(config_.Password);
  http::RequestConfig rc;
  rc.Method = "POST";
  rc.URL = resolveURL("login");
  rc.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  rc.Body = std::map<std::string, json::Value>{
      {"username", config_.Username}, {"password", config_.Password}, {"timeout", ApiTimeout}};
  // The helper verifies the server's certificate whatever this says.
  rc.UseSSL = false;
  rc.Retries = 0;

  auto resp = http::GetHttpClient(std::move(rc), Settings())->Do();
  if (!resp) return utils::Fail(utils::WrapErr(resp.error()));

  const int status = resp->status;
  if (status == 400) return utils::Fail(LoginRefused(resp->body, 400, status, resp->reason));

  LoginResponse answer;
  if (status == 200 || status == 201) {
    // This answer carries the token: a decoding error names the fault, never the body.
    auto decoded = json::Unmarshal<LoginResponse>(resp->body);
    if (!decoded) return utils::Fail(utils::WrapErr(json::WithoutReadValues(decoded.error())));
    answer = std::move(*decoded);
  } else {
    auto decoded = json::Unmarshal<LoginResponse>(resp->body);
    if (!decoded) return utils::Fail(utils::WrapErrWithDebug(decoded.error(), resp->body));
    answer = std::move(*decoded);
    // A refused login that names no reason is still refused: storing an empty token would
    // only move the failure to the next request.
    if (answer.ErrList.empty()) {
      return utils::Fail(LoginRefused(resp->body, status, status, resp->reason));
    }
  }
  if (!answer.ErrList.empty()) {
    const LoginError& first = answer.ErrList.front();
    return utils::Fail(LoginRefused(first.ErrLogMessage, first.ErrorCode, status, resp->reason));
  }
  return kit::Token{std::move(answer.Token), kit::Expiry::FromStart(std::chrono::seconds(ApiTimeout))};
}

utils::Result<std::string> ApiClient::Request(http::RequestConfig config) {
  auto token = accessToken_.Get();
  if (!token) return utils::Fail(token.error());

  config.URL = resolveURL(config.URL);
  config.Headers = {{"Content-Type", "application/json"},
                    {"Accept", "application/json"},
                    {"Authtoken", *token}};
  config.Retries = 5;
  config.RetryWaitMin = std::chrono::milliseconds(0);
  config.RetryWaitMax = std::chrono::seconds(60);
  // The helper verifies the server's certificate whatever this says.
  config.UseSSL = false;

  const std::string url = config.URL;
  auto resp = http::GetHttpClient(std::move(config), Settings())->Do();
  if (!resp) return utils::Fail(resp.error());
  if (resp->status == 200 || resp->status == 201) return std::move(resp->body);
  return utils::Fail(kit::RequestError(resp->status, resp->reason, std::move(resp->body), url));
}

}  // namespace commvaultV1132::api
