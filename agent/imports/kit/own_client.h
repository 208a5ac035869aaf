// The HTTP client of importers that do not go through the REST request helper
// (agent/http/request.h) but send their requests themselves.
//
//   kit::OwnClient client(std::chrono::seconds(600));   // the whole exchange
//   httpclient::Request req{.method = "POST", .url = config.ApiUrl + "/api/command"};
//   req.basic_auth = httpclient::BasicAuth{config.Username, config.Password};
//   req.body = command;
//   auto resp = client.Do(req);
//   if (!resp) return utils::Fail(resp.error());  // no answer: connection, TLS, time limit,
//                                                 // a redirect to another server, or an
//                                                 // answer past the bound
//   if (resp->status != 200) return utils::Fail(kit::StatusRequestError(*resp, req.url));
//
// What every such client is:
//  - a direct connection (no proxy, whatever the environment says);
//  - one time limit for the whole exchange, from connecting to the last byte of the answer
//    (a stalled server is cut by it, a slow answer that is still within it is not);
//  - server certificates always verified: against the machine's trust store, or against the
//    CA file that the REST helper trusts (http::DefaultClientSettings().ca_file, which tests
//    point at their test CA), so one setting serves the helper and the own clients alike. No
//    setting of a connection turns verification off;
//  - redirects followed only on the same scheme, host and port; a redirect anywhere else ends
//    the request with an error that names its status (httpclient::ErrorKind::kRedirect), and
//    neither the request's headers (tokens in headers of the product's own) nor its body go
//    there;
//  - connections kept open between requests in the cache that the helper's requests use too
//    (http::SharedConnectionCache), so a paged read does not pay a handshake for every page;
//    every request still sets its own limit and certificate checks;
//  - every answer read under the products' bound (http::DefaultClientSettings()
//    .max_answer_bytes, 256 MiB, unless the options set another): an answer past it ends the
//    request with an error naming the bound and the address without its query
//    (httpclient::ErrorKind::kTooLarge), which sending it again would not mend.
// A client holds settings only: copy it freely and use it from several tasks at once. Errors
// are those of httpclient::Client::Do (classify them with httpclient::KindOf before wrapping
// them with WrapErr, which hides the kind); none holds a header value or the body.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/httpclient/client.h"

namespace kit {

struct OwnClientOptions {
  // The whole exchange; must be above zero.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // PEM file of the certificates to trust; absent: the REST helper's CA file.
  std::optional<std::string> ca_file;
  // Off: a 3xx answer comes back as the answer, and nothing is followed.
  bool follow_redirects = true;
  // The limit on connecting (TCP and TLS); absent: the whole-exchange limit, at most 30 s.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The most bytes of an answer's body that are read; absent: the REST helper's bound
  // (http::DefaultClientSettings().max_answer_bytes).
  std::optional<size_t> max_answer_bytes;
};

class OwnClient {
 public:
  explicit OwnClient(std::chrono::milliseconds timeout)
      : OwnClient(OwnClientOptions{.timeout = timeout}) {}
  explicit OwnClient(OwnClientOptions options);

  utils::Result<httpclient::Response> Do(const httpclient::Request& request) const {
    return client_.Do(request);
  }

  const httpclient::ClientOptions& options() const { return client_.options(); }

 private:
  httpclient::Client client_;
};

}  // namespace kit
