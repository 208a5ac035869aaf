// The REST client of the Commvault Command Center API ("<api_url>/commandcenter/api/...").
//
//   api::ApiClient client(api::Config{.ApiURL = url, .Username = user,
//                                     .Password = kit::Base64Encode(password)});
//   auto body = client.Request({.Method = "POST", .URL = "Jobs", .Body = members});
//
// One client serves one run and may be shared by parallel tasks: the expiry test, the login
// and the copy of the token for the header happen under one lock, so tasks that find the same
// expired token wait for one login and then use its token; the rest of a request runs outside
// that lock. A login is valid for ApiTimeout seconds from the moment it started.
// The password and the token never reach an error, a log line or debug data; both (the
// password in the Base64 form it travels in, the token through kit::TokenSource) are secrets of
// the run, so an answer that echoes a request shows "[redacted]" in their place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/http/request.h"
#include "agent/imports/kit/pager.h"
#include "agent/imports/kit/token_source.h"
#include "base/error/error.h"

namespace utils {
class Clock;
}

namespace commvaultV1132::api {

// Sent as the login's "timeout" and used as the token's lifetime, in seconds.
inline constexpr int ApiTimeout = 60;

struct Config {
  // The server's address without its trailing "/" (one removed, see TrimApiURL).
  std::string ApiURL;
  std::string Username;
  // The password as standard Base64 of its bytes. A secret: never in an error, a log line or
  // debug data.
  std::string Password;
};

// "api_url" with one trailing "/" removed (only one).
std::string TrimApiURL(std::string url);

// The token of the last successful login and the instant after which it counts as expired
// (ExpiresOn: the login's start plus ApiTimeout seconds), shared by every request of the run:
// the expiry test, the login and the copy of the token happen under its one lock.
using AccessToken = kit::TokenSource;

// How a client is built; the defaults serve production.
struct ClientOptions {
  // Where "now" comes from for the token's expiry; null: the process-wide clock.
  const utils::Clock* clock = nullptr;
  // The most pages one job list may take before the reading fails.
  int max_pages = kit::kMaxPages;
};

class ApiClient {
 public:
  explicit ApiClient(Config config, ClientOptions options = {});
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Sends one request; `config.URL` holds the endpoint path below "/commandcenter/api/"
  // ("Jobs", "SchedulePolicy/12"). Logs in first when there is no token yet or it expired
  // (the login's error comes back unchanged and nothing is sent). The headers are exactly
  // "Content-Type" and "Accept" "application/json" and "Authtoken"; the caller's are dropped.
  // Five retries of failures that brought no answer, waits of at most 60 s; no redirect is
  // followed. 200 and 201 give the body; any other status the error
  // "request error: %s\n Status: %s\n URL: %s" (body, status line, address without query), a
  // kit::StatusError.
  utils::Result<std::string> Request(http::RequestConfig config);

  // Unix seconds after which the token counts as expired; 0 before the first login.
  int64_t ExpiresOn() const;

  const ClientOptions& options() const { return options_; }

 private:
  // Logs in: the token and its lifetime from the login's start.
  utils::Result<kit::Token> generateAccessToken();
  std::string resolveURL(const std::string& path) const;
  // The helper's client settings for this API: no redirect is followed, so neither the
  // token nor the login body is ever sent on to another address.
  static http::ClientSettings Settings();

  Config config_;
  ClientOptions options_;
  AccessToken accessToken_;
};

}  // namespace commvaultV1132::api
