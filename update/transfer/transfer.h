// How the updater reaches the download area: two kinds of GET, behind an interface so the
// update pass can be driven by a stand-in.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error/error.h"

namespace transfer {

class Fetcher {
 public:
  virtual ~Fetcher() = default;

  // GETs `url` and returns the body of a success (2xx) answer, of which at most `maxBytes`
  // are read; a longer body comes back cut to `maxBytes`. Any other status is an error naming
  // it ("bad status: 404 Not Found"); so is a transport failure.
  virtual utils::Result<std::string> Get(const std::string& url, std::size_t maxBytes) = 0;

  // GETs `url` and writes the body of a success answer into the existing file `path`, whole:
  // a body shorter than announced, a transport failure or any other status is an error.
  virtual utils::Status Download(const std::string& url, const std::string& path) = 0;
};

struct HttpOptions {
  std::string caFile;  // PEM of the certificates to trust; empty: the machine's trust store
};

// The Fetcher over the agent's HTTP client: certificates verified, redirects followed (http
// and https only), proxy from the environment, a connect time limit and a low-speed limit on
// both requests, and a time limit on the whole small GET.
std::unique_ptr<Fetcher> NewHttpFetcher(const HttpOptions& options);

}  // namespace transfer
