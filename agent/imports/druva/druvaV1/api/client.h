// The REST client of the Druva API: a client-credentials token kept for its lifetime less a
// minute, bearer requests through the shared request helper, and page-token walks.
//
//   api::ApiClient client(api::Config{.ApiUrl = url, .ClientId = id, .SecretKey = secret,
//                                     .OrganizationId = org});
//   auto st = client.Paginate(path, query, [&](const std::string& body)
//       -> utils::Result<api::DefaultPaginationResponse> { ... });
//
// One client serves one run and all its workloads, one request at a time. The secret, the
// Basic credentials and the token never reach an error, a log line or debug data.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/http/request.h"
#include "agent/imports/kit/pager.h"
#include "agent/imports/kit/token_source.h"
#include "base/error/error.h"
#include "base/httpclient/encoding.h"
#include "base/utils/timefmt.h"

namespace utils {
class Clock;
}

namespace druvaV1::api {

struct Config {
  std::string ApiUrl;  // base address with scheme; every path is appended to it unchanged
  std::string ClientId;
  std::string SecretKey;  // a secret
  std::string OrganizationId;
  utils::Zone Location;  // the run's time zone
};

// How a client is built; the defaults serve production.
struct ClientOptions {
  const utils::Clock* clock = nullptr;  // "now" of the token's renewal; null: process clock
  int max_pages = kit::kMaxPages;       // the most pages one walk may take
};

// What a page step tells the walk: the next page's token, empty on the last page.
struct DefaultPaginationResponse {
  std::string NextPageToken;
};

using PageStep = std::function<utils::Result<DefaultPaginationResponse>(const std::string& body)>;

class ApiClient {
 public:
  explicit ApiClient(Config config, ClientOptions options = {});
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // One authorised request; `config.URL` holds the path. The token is fetched first when there
  // is none or it has expired (its error comes back unchanged). 200 and 201 give the body;
  // any other status "request error: %s\n Status: %s\n URL: %s" (a kit::StatusError).
  utils::Result<std::string> Request(http::RequestConfig config);

  // GETs `path` page after page: a non-empty "nextPageToken" is sent as "pageToken" beside
  // `query`'s own values. Request and page-step errors end the walk, located.
  utils::Status GeneralPaginate(const std::string& path, std::optional<httpclient::Values> query,
                                std::map<std::string, std::string> headers,
                                const PageStep& processPage);
  utils::Status Paginate(const std::string& path, std::optional<httpclient::Values> query,
                         const PageStep& processPage) {
    return GeneralPaginate(path, std::move(query), {}, processPage);
  }

  // Unix seconds of an RFC 3339 text (fraction dropped); the text is the debug data of a
  // failure. `inLocation` shows the instant in the run's zone first (same seconds).
  utils::Result<int64_t> ConvertApiDateToTimestamp(const std::string& date,
                                                   bool inLocation = false) const;
  // "" for 0; otherwise RFC 3339 in the machine's local zone, whole seconds.
  static std::string ConvertTimestampToApiDate(int64_t timestamp);

  const Config& GetConfig() const { return config_; }

 private:
  utils::Result<kit::Token> generateAccessToken();
  std::string resolveURL(const std::string& path) const { return config_.ApiUrl + path; }

  Config config_;
  ClientOptions options_;
  kit::TokenSource accessToken_;
};

std::shared_ptr<ApiClient> GetApiClient(Config config, ClientOptions options = {});

}  // namespace druvaV1::api
