#include "update/transfer/transfer.h"

#include <chrono>

#include "base/httpclient/client.h"

namespace transfer {
namespace {

using namespace std::chrono_literals;

std::string StatusText(const httpclient::Response& resp) {
  std::string text = "bad status: " + std::to_string(resp.status);
  if (!resp.reason.empty()) text += " " + resp.reason;
  return text;
}

bool IsSuccess(int status) { return status >= 200 && status < 300; }

class HttpFetcher final : public Fetcher {
 public:
  explicit HttpFetcher(const HttpOptions& options)
      : small_(Options(options, 60s)), large_(Options(options, 0ms)) {}

  utils::Result<std::string> Get(const std::string& url, std::size_t maxBytes) override {
    httpclient::Request req{.method = "GET", .url = url};
    req.max_body_bytes = maxBytes == 0 ? 1 : maxBytes;
    auto resp = small_.Do(req);
    if (!resp) return utils::Fail(resp.error());
    if (!IsSuccess(resp->status)) return utils::Fail(StatusText(*resp));
    if (maxBytes == 0) return std::string();
    return std::move(resp->body);
  }

  utils::Status Download(const std::string& url, const std::string& path) override {
    httpclient::Request req{.method = "GET", .url = url};
    req.download_path = path;
    req.max_body_bytes = 4096;  // only an error answer's body lands in memory; it is not used
    auto resp = large_.Do(req);
    if (!resp) return utils::Fail(resp.error());
    if (!IsSuccess(resp->status)) return utils::Fail(StatusText(*resp));
    return {};
  }

 private:
  static httpclient::ClientOptions Options(const HttpOptions& options,
                                           std::chrono::milliseconds timeout) {
    httpclient::ClientOptions o;
    o.proxy = httpclient::ProxyMode::kFromEnvironment;
    o.timeout = timeout;
    o.connect_timeout = 30s;
    o.low_speed_bytes = 1;
    o.low_speed_window = 60s;
    o.ca_file = options.caFile;
    o.follow_redirects = true;
    return o;
  }

  httpclient::Client small_;
  httpclient::Client large_;
};

}  // namespace

std::unique_ptr<Fetcher> NewHttpFetcher(const HttpOptions& options) {
  return std::make_unique<HttpFetcher>(options);
}

}  // namespace transfer
