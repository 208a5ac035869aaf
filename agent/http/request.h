// The request helper that importers use for their products' REST APIs.
//
//   http::RequestConfig config{.Method = "GET", .URL = base + "/api/jobs",
//                              .QueryParams = httpclient::Values{{"page", {"2"}}},
//                              .Headers = {{"Authorization", "Bearer " + token}},
//                              .UseSSL = true, .Retries = 5,
//                              .RetryWaitMax = std::chrono::seconds(60)};
//   auto resp = http::GetHttpClient(config)->Do();
//   if (!resp) return utils::Fail(resp.error());   // no answer came at all
//   if (resp->status != 200) ...                   // every status comes back
//
// Each `Do` uses a new client of its own: direct connections (no proxy), a time limit of 60 s
// per attempt (reading the answer included), server certificates always verified, whatever
// `UseSSL` says. The clients share one cache of kept-open connections (SharedConnectionCache),
// so a paged read does not pay a new handshake for every page; a connection is reused only
// under the same certificate settings. Redirects are followed only on the same scheme, host
// and port: the caller's headers (tokens in headers of their own) and body never go to
// another server, and a redirect elsewhere fails `Do` with an error naming its status.
// An answer is read under a bound (ClientSettings::max_answer_bytes, 256 MiB unless set): one
// whose body passes it fails `Do` with an error naming the bound and the address without its
// query (httpclient::ErrorKind::kTooLarge), and the body read so far is dropped.
// Only failures that brought no answer are retried, `Retries` times at most, with a doubling
// wait in between (a refused redirect or an answer past the bound is not retried). Error texts
// hold the method and the address (without its user information), never a header or the body.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/httpclient/client.h"
#include "base/httpclient/encoding.h"
#include "base/json/json.h"
#include "base/utils/clock.h"

namespace http {

struct RequestConfig {
  std::string Method;
  // The full address; it may carry a query of its own.
  std::string URL;
  // Query values added to the address's own query; absent: the address stays as it is.
  std::optional<httpclient::Values> QueryParams;
  // The body's members; absent: no body. Sent as JSON, or as a form when Headers holds
  // "Content-Type": "application/x-www-form-urlencoded" exactly.
  std::optional<std::map<std::string, json::Value>> Body;
  std::map<std::string, std::string> Headers;
  // Kept for the callers' settings: certificates are verified either way.
  bool UseSSL = true;
  // Attempts after the first one.
  int Retries = 0;
  // Base of the doubling wait between attempts; zero: 500 ms.
  std::chrono::milliseconds RetryWaitMin{0};
  // Longest wait; below 1 ms: no limit.
  std::chrono::milliseconds RetryWaitMax{0};
};

// The kept-open connections of the agent's requests to products: the helper's, and those of
// the importers' own clients. Lives until the process ends.
std::shared_ptr<httpclient::ConnectionCache> SharedConnectionCache();

// How the helper's clients are made; the defaults serve production.
struct ClientSettings {
  // Waits between attempts; null: the process-wide sleeper.
  utils::Sleeper* sleeper = nullptr;
  // PEM file of the certificates to trust; empty: the machine's trust store.
  std::string ca_file;
  std::chrono::milliseconds attempt_timeout{std::chrono::seconds(60)};
  // Connections to send over; null: every attempt opens a connection of its own.
  std::shared_ptr<httpclient::ConnectionCache> connections = SharedConnectionCache();
  // Off: no redirect is followed and the 3xx answer comes back like any other.
  bool follow_redirects = true;
  // The most bytes of an answer's body that are read; past it the request fails. The
  // importers' own clients (kit::OwnClient) take their bound from here too, so a test sets
  // the products' bound in one place.
  size_t max_answer_bytes = httpclient::kDefaultMaxAnswerBytes;
};

// The settings that GetHttpClient uses when given none. Tests may replace them; not for use
// while requests are running.
void SetDefaultClientSettings(ClientSettings settings);
ClientSettings DefaultClientSettings();

class HttpClientInterface {
 public:
  virtual ~HttpClientInterface() = default;
  virtual utils::Result<httpclient::Response> Do() = 0;
};

class HttpClient final : public HttpClientInterface {
 public:
  HttpClient(RequestConfig requestConfig, ClientSettings settings)
      : requestConfig(std::move(requestConfig)), settings_(std::move(settings)) {}
  utils::Result<httpclient::Response> Do() override;

  RequestConfig requestConfig;

 private:
  ClientSettings settings_;
};

std::unique_ptr<HttpClientInterface> GetHttpClient(RequestConfig config);
std::unique_ptr<HttpClientInterface> GetHttpClient(RequestConfig config, ClientSettings settings);

// The query to send: the address's own query, the encoded values, or both joined by "&".
std::string resolveRawQuery(const std::string& rawQuery,
                            const std::optional<httpclient::Values>& queryParams);

// The body: none when `body` is absent; the members as a form or as a JSON object.
// A member without a JSON form fails with "error while parsing body: %v".
utils::Result<std::optional<std::string>> resolveRequestBody(
    const std::optional<std::map<std::string, json::Value>>& body, bool isForm);

// The wait before attempt i + 1.
std::chrono::milliseconds RetryWait(int i, std::chrono::milliseconds waitMin,
                                    std::chrono::milliseconds waitMax);

// "content-type" -> "Content-Type". A key holding a byte that is not allowed in a header name
// is left as it is.
std::string CanonicalHeaderKey(const std::string& key);

}  // namespace http
