#include "agent/imports/druva/druvaV1/api/client.h"

#include <chrono>
#include <utility>

#include "agent/imports/kit/base64.h"
#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/refusals.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/location_error.h"
#include "base/json/json.h"

namespace druvaV1::api {
namespace {

struct TokenErrorResponse {
  std::string Error;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("error", &TokenErrorResponse::Error));
  }
};

constexpr std::chrono::seconds kTokenSkew{60};
constexpr char kRFC3339[] = "2006-01-02T15:04:05Z07:00";

}  // namespace

ApiClient::ApiClient(Config config, ClientOptions options)
    : config_(std::move(config)),
      options_(options),
      accessToken_([this] { return generateAccessToken(); }, kit::TokenSource::Resolution::kSeconds,
                   options.clock) {}

std::shared_ptr<ApiClient> GetApiClient(Config config, ClientOptions options) {
  return std::make_shared<ApiClient>(std::move(config), options);
}

utils::Result<kit::Token> ApiClient::generateAccessToken() {
  http::RequestConfig rc;
  rc.Method = "POST";
  rc.URL = resolveURL("/token");
  rc.Body = std::map<std::string, json::Value>{{"grant_type", "client_credentials"},
                                               {"scope", "read"}};
  rc.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                {"Authorization", kit::BasicAuthorization(config_.ClientId, config_.SecretKey)}};
  rc.UseSSL = true;
  rc.Retries = 0;

  auto resp = http::GetHttpClient(rc)->Do();
  if (!resp) return utils::Fail(utils::WrapErr(resp.error()));

  if (resp->status == 200 || resp->status == 201) {
    // The answer holds the token: its decoding error names the fault, never a value.
    auto answer = kit::DecodeTokenAnswer(resp->body);
    if (!answer) return utils::Fail(utils::WrapErr(answer.error()));
    return kit::Token{answer->access_token,
                      kit::Expiry::Lifetime(std::chrono::seconds(answer->expires_in), kTokenSkew)};
  }

  auto refused = json::Unmarshal<TokenErrorResponse>(resp->body);
  if (!refused) return utils::Fail(utils::WrapErrWithDebug(refused.error(), resp->body));
  return utils::Fail("error message: " + utils::CutQuote(refused->Error) +
                     " and error code: " + kit::StatusLine(resp->status, resp->reason));
}

utils::Result<std::string> ApiClient::Request(http::RequestConfig config) {
  config.URL = resolveURL(config.URL);
  config.Headers["Accept"] = "application/json";
  config.UseSSL = true;
  config.Retries = 5;
  config.RetryWaitMax = std::chrono::seconds(60);

  // A refused token is sent once more only when a new login may cure the refusal. A failed
  // login comes back unchanged, a failed send located.
  auto resp = kit::SendWithToken(
      accessToken_, [&config](const std::string& token) -> utils::Result<httpclient::Response> {
        config.Headers["Authorization"] = "Bearer " + token;
        auto sent = http::GetHttpClient(config)->Do();
        if (!sent) return utils::Fail(utils::WrapErr(sent.error()));
        return sent;
      });
  if (!resp) return utils::Fail(resp.error());
  if (resp->status == 200 || resp->status == 201) return std::move(resp->body);
  return utils::Fail(
      kit::RequestError(resp->status, resp->reason, std::move(resp->body), config.URL));
}

utils::Status ApiClient::GeneralPaginate(const std::string& path,
                                         std::optional<httpclient::Values> query,
                                         std::map<std::string, std::string> headers,
                                         const PageStep& processPage) {
  kit::Paging paging{path, options_.max_pages};
  return kit::WalkCursor(paging, [&](const std::string& cursor) -> utils::Result<std::string> {
    if (!cursor.empty()) {
      if (!query) query.emplace();
      (*query)["pageToken"] = {cursor};
    }
    http::RequestConfig rc;
    rc.Method = "GET";
    rc.URL = path;
    rc.QueryParams = query;
    rc.Headers = headers;
    auto body = Request(std::move(rc));
    if (!body) return utils::Fail(utils::WrapErr(body.error()));
    auto page = processPage(*body);
    if (!page) return utils::Fail(utils::WrapErr(page.error()));
    return page->NextPageToken;
  });
}

utils::Result<int64_t> ApiClient::ConvertApiDateToTimestamp(const std::string& date,
                                                            bool inLocation) const {
  auto t = kit::ReadRFC3339(date);
  if (!t) return utils::Fail(utils::WrapErrWithDebug(t.error(), date));
  if (inLocation) return t->In(config_.Location).Unix();
  return t->Unix();
}

std::string ApiClient::ConvertTimestampToApiDate(int64_t timestamp) {
  if (timestamp == 0) return "";
  return utils::Time::FromUnix(timestamp, 0, utils::Zone::Local()).Format(kRFC3339);
}

}  // namespace druvaV1::api
