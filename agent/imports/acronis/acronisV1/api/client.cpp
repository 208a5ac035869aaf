#include "agent/imports/acronis/acronisV1/api/client.h"

#include <chrono>
#include <map>
#include <utility>

#include "agent/imports/kit/base64.h"
#include "agent/imports/kit/refusals.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/location_error.h"

namespace acronisV1::api {
namespace {

// The body of a refused token request.
struct TokenErrorResponse {
  std::string Error;
  std::string Reason;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("error", &TokenErrorResponse::Error),
                           json::Field("reason", &TokenErrorResponse::Reason));
  }
};

// The token is renewed this long before the server's expiry.
constexpr std::chrono::seconds kTokenSkew{60};

}  // namespace

ApiClient::ApiClient(Config config, ClientOptions options)
    : config_(std::move(config)),
      options_(options),
      accessToken_([this] { return generateAccessToken(); }, kit::TokenSource::Resolution::kSeconds,
                   options.clock) {}

std::unique_ptr<ApiClient> GetApiClient(Config config, ClientOptions options) {
  return std::make_unique<ApiClient>(std::move(config), options);
}

utils::Result<kit::Token> ApiClient::generateAccessToken() {
  http::RequestConfig rc;
  rc.Method = "POST";
  rc.URL = resolveURL("/api/2/idp/token");
  rc.Body = std::map<std::string, json::Value>{{"grant_type", "client_credentials"}};
  rc.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                {"Authorization", kit::BasicAuthorization(config_.ClientId, config_.SecretKey)}};
  // The helper verifies the server's certificate whatever this says.
  rc.UseSSL = false;
  rc.Retries = 0;

  auto resp = http::GetHttpClient(rc)->Do();
  if (!resp) return utils::Fail(utils::WrapErr(resp.error()));

  if (resp->status == 200 || resp->status == 201) {
    // The answer holds the token: a decoding error names the fault, never the body.
    auto answer = kit::DecodeTokenAnswer(resp->body);
    if (!answer) return utils::Fail(utils::WrapErr(answer.error()));
    return kit::Token{answer->access_token,
                      kit::Expiry::At(std::chrono::sys_seconds(std::chrono::seconds(answer->expires_on)),
                                      kTokenSkew)};
  }

  auto refused = json::Unmarshal<TokenErrorResponse>(resp->body);
  if (!refused) return utils::Fail(utils::WrapErr(json::WithoutReadValues(refused.error())));
  // A plain error: the endpoints tell a refused API answer (a status error with its body)
  // apart from a refused login.
  return utils::Fail("error message: " + utils::CutQuote(refused->Reason) +
                     ", error code: " + utils::CutQuote(refused->Error) +
                     " and status: " + kit::StatusLine(resp->status, resp->reason));
}

utils::Result<std::string> ApiClient::Request(http::RequestConfig config) {
  config.URL = resolveURL(config.URL);
  config.Headers["Accept"] = "application/json";
  config.UseSSL = true;
  config.Retries = 5;
  config.RetryWaitMax = std::chrono::seconds(60);

  // A cursor stands for the whole query it was made from: the filters are not sent again.
  if (config.QueryParams && config.QueryParams->contains("after")) {
    const httpclient::Values& given = *config.QueryParams;
    auto first = [&given](const std::string& key) {
      auto it = given.find(key);
      return it == given.end() || it->second.empty() ? std::string() : it->second.front();
    };
    config.QueryParams = httpclient::Values{{"after", {first("after")}}, {"limit", {first("limit")}}};
  }

  // A refused token is sent once more only when a new login may cure the refusal.
  auto resp = kit::SendWithToken(accessToken_, [&config](const std::string& token) {
    config.Headers["Authorization"] = "Bearer " + token;
    return http::GetHttpClient(config)->Do();
  });
  if (!resp) return utils::Fail(resp.error());
  if (resp->status == 200 || resp->status == 201) return std::move(resp->body);
  return utils::Fail(
      kit::RequestError(resp->status, resp->reason, std::move(resp->body), config.URL));
}

utils::Status ApiClient::Paginate(const std::string& path, httpclient::Values query,
                                  const PageHandler& handler) {
  kit::Paging paging{path, options_.max_pages};
  return kit::WalkCursor(paging, [&](const std::string& cursor) -> utils::Result<std::string> {
    if (!cursor.empty()) query["after"] = {cursor};
    http::RequestConfig rc;
    rc.Method = "GET";
    rc.URL = path;
    rc.QueryParams = query;
    auto body = Request(std::move(rc));
    if (!body) return utils::Fail(body.error());
    auto page = handler(*body);
    if (!page) return utils::Fail(page.error());
    return page->Next();
  });
}

}  // namespace acronisV1::api
