// The client of the NetWorker REST API (version 3, global scope): authenticated GET requests
// through the shared request helper, and the API's times read as Unix seconds.
//
//   api::ApiClient client(api::Config{.Host = "nw01", .Port = "9090", .Username = "admin",
//                                     .Password = pw, .Location = loc});
//   auto body = client.Request({.Method = "GET", .URL = "jobgroups/42"});
//
// Every request carries the user's credentials in a Basic header; there is no login and no
// token. The password and the header never reach an error, a log line or debug data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/http/request.h"
#include "base/error/error.h"
#include "base/utils/timefmt.h"

namespace dellnetworkerV3::api {

struct Config {
  std::string Host;
  std::string Port;  // may be empty: the address then has an empty port
  std::string Username;
  std::string Password;  // a secret
  utils::Zone Location;  // the run's time zone
};

inline constexpr std::string_view kApiPath = "/nwrestapi/v3/global/";

class ApiClient {
 public:
  explicit ApiClient(Config config) : config(std::move(config)) {}

  // Sends one GET for `requestConfig.URL`, a path below the API's base address, with the query
  // values of `requestConfig.QueryParams`. Up to six attempts when no answer comes (waits of
  // 0.5, 1, 2, 4 and 8 s), 60 s each; 200 and 201 give the body, any other status fails at
  // once with "request error: %s\n Status: %s\n URL: %s" (a kit::StatusError: body, status
  // line, address without query). A transport error comes back as the helper gave it.
  utils::Result<std::string> Request(http::RequestConfig requestConfig) const;

  // Unix seconds of an RFC 3339 text; a text that is not one fails with the parser's error,
  // located. The zone (inLocation) does not change the instant.
  utils::Result<int64_t> ConvertApiDateToTimestamp(std::string_view date, bool inLocation) const;

  // "https://<host>:<port>/nwrestapi/v3/global/<path>".
  std::string URL(std::string_view path) const;

  const Config& Settings() const { return config; }

 private:
  Config config;
};

inline ApiClient GetApiClient(Config config) { return ApiClient(std::move(config)); }

}  // namespace dellnetworkerV3::api
