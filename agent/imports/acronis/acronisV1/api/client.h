// The REST client of the Acronis Cyber Protect Cloud API: a client-credentials token renewed a
// minute before the server's expiry, authorised requests through the shared request helper,
// and cursor-paged lists.
//
//   api::ApiClient client(api::Config{.ApiUrl = url, .ClientId = id, .SecretKey = secret});
//   auto body = client.Request({.Method = "GET", .URL = "/api/resource_management/v4/resources/x"});
//   auto st = client.Paginate("/api/task_manager/v2/tasks", filters,
//                             [&](const std::string& page) -> utils::Result<api::DefaultPaginationResponse> {...});
//
// One client serves one run, on the run's thread. The secret and the token never reach an
// error, a log line or debug data; both are secrets of the run (the Basic value through
// kit::BasicAuthorization, the token through kit::TokenSource), so an answer that echoes a
// request shows "[redacted]" in their place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "agent/http/request.h"
#include "agent/imports/kit/pager.h"
#include "agent/imports/kit/token_source.h"
#include "base/error/error.h"
#include "base/httpclient/encoding.h"
#include "base/json/json.h"
#include "base/utils/timefmt.h"

namespace utils {
class Clock;
}

namespace acronisV1::api {

struct Config {
  // The API's base address, used as a plain prefix of every path (a trailing "/" stays, so the
  // request path follows it after a double slash).
  std::string ApiUrl;
  std::string ClientId;
  std::string SecretKey;  // a secret: never in an error, a log line or debug data
  utils::Zone Location;   // the run's time zone
};

// How a client is built; the defaults serve production.
struct ClientOptions {
  // Where "now" comes from for the token's renewal; null: the process-wide clock.
  const utils::Clock* clock = nullptr;
  // The most pages one list may take before the walk fails.
  int max_pages = kit::kMaxPages;
};

// The paging part of every list answer: "paging" -> "cursors" -> "after".
struct PagingCursors {
  std::optional<std::string> After;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("after", &PagingCursors::After));
  }
};
struct PagingInfo {
  PagingCursors Cursors;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("cursors", &PagingInfo::Cursors));
  }
};
struct DefaultPaginationResponse {
  PagingInfo Paging;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("paging", &DefaultPaginationResponse::Paging));
  }
  // The next page's cursor; empty when the answer has none (absent, null or empty).
  std::string Next() const { return Paging.Cursors.After.value_or(""); }
};

// Takes one page's body. Its result's cursor leads to the next page; a result without one ends
// the list, so a handler ends the walk early by returning an empty response.
using PageHandler = std::function<utils::Result<DefaultPaginationResponse>(const std::string& body)>;

inline constexpr int kPageLimit = 50;

class ApiClient {
 public:
  explicit ApiClient(Config config, ClientOptions options = {});
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Sends one authorised request; `config.URL` holds the path only. The token is fetched
  // first when there is none or it is due (its error comes back unchanged). A query holding
  // "after" is sent as exactly "after" and "limit" (the cursor carries the filters). 200 and
  // 201 give the body; any other status the error "request error: %s\n Status: %s\n URL: %s",
  // a kit::StatusError that keeps the answer's body (kit::StatusErrorOf).
  utils::Result<std::string> Request(http::RequestConfig config);

  // Walks a cursor-paged list from `path`: the first page with `query`, every later one with
  // "after" and "limit" only. A request or handler error ends the walk unchanged; a cursor
  // sent before ends it with a warning; a list longer than the page bound fails.
  utils::Status Paginate(const std::string& path, httpclient::Values query,
                         const PageHandler& handler);

  const Config& config() const { return config_; }

 private:
  utils::Result<kit::Token> generateAccessToken();
  std::string resolveURL(const std::string& path) const { return config_.ApiUrl + path; }

  Config config_;
  ClientOptions options_;
  kit::TokenSource accessToken_;
};

// A new client for one run; its first request fetches the token.
std::unique_ptr<ApiClient> GetApiClient(Config config, ClientOptions options = {});

}  // namespace acronisV1::api
