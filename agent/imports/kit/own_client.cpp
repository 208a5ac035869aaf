#include "agent/imports/kit/own_client.h"

#include <algorithm>
#include <utility>

#include "agent/http/request.h"

namespace kit {
namespace {

httpclient::ClientOptions ClientOptionsOf(OwnClientOptions options) {
  using std::chrono::milliseconds;
  httpclient::ClientOptions out;
  out.proxy = httpclient::ProxyMode::kDirect;
  // A zero would mean "no limit" to the client; the smallest limit stands in for it.
  out.timeout = std::max(options.timeout, milliseconds(1));
  out.connect_timeout =
      options.connect_timeout
          ? std::clamp(*options.connect_timeout, milliseconds(1), out.timeout)
          : std::min<milliseconds>(out.timeout, std::chrono::seconds(30));
  // The whole-exchange limit is the only one: a server that thinks for minutes before its
  // first byte is within it.
  out.low_speed_bytes = 0;
  out.ca_file =
      options.ca_file ? std::move(*options.ca_file) : http::DefaultClientSettings().ca_file;
  out.follow_redirects = options.follow_redirects;
  out.redirects = httpclient::RedirectPolicy::kSameOrigin;
  out.connections = http::SharedConnectionCache();
  out.max_answer_bytes = options.max_answer_bytes ? *options.max_answer_bytes
                                                  : http::DefaultClientSettings().max_answer_bytes;
  return out;
}

}  // namespace

OwnClient::OwnClient(OwnClientOptions options) : client_(ClientOptionsOf(std::move(options))) {}

}  // namespace kit
