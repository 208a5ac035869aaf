#include "agent/http/request.h"

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace http {
namespace {

std::mutex defaults_mu;
ClientSettings& Defaults() {
  static ClientSettings settings;
  return settings;
}

// The default text form of a body member for a form.
std::string FormText(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "";
  // Numbers in decimal; lists and objects as their JSON text.
  std::string out;
  json::Writer w(out);
  w.Any(v);
  return out;
}

struct ParsedUrl {
  std::string base;      // everything before "?" (and before "#")
  std::string rawQuery;  // after "?", before "#"
};

utils::Result<ParsedUrl> ParseUrl(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return utils::Fail("invalid control character in address \"" + httpclient::RedactUrl(url) +
                         "\"");
    }
  }
  std::string rest = url;
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  ParsedUrl out;
  if (auto q = rest.find('?'); q != std::string::npos) {
    out.base = rest.substr(0, q);
    out.rawQuery = rest.substr(q + 1);
  } else {
    out.base = rest;
  }
  return out;
}

}  // namespace

void SetDefaultClientSettings(ClientSettings settings) {
  std::lock_guard<std::mutex> lock(defaults_mu);
  Defaults() = std::move(settings);
}

ClientSettings DefaultClientSettings() {
  std::lock_guard<std::mutex> lock(defaults_mu);
  return Defaults();
}

std::shared_ptr<httpclient::ConnectionCache> SharedConnectionCache() {
  // Made once and kept until the process ends: requests may run on any thread until then.
  static const auto* cache = new std::shared_ptr<httpclient::ConnectionCache>(
      std::make_shared<httpclient::ConnectionCache>());
  return *cache;
}

std::unique_ptr<HttpClientInterface> GetHttpClient(RequestConfig config) {
  return GetHttpClient(std::move(config), DefaultClientSettings());
}

std::unique_ptr<HttpClientInterface> GetHttpClient(RequestConfig config, ClientSettings settings) {
  return std::make_unique<HttpClient>(std::move(config), std::move(settings));
}

std::string CanonicalHeaderKey(const std::string& key) {
  if (!httpclient::IsToken(key)) return key;
  std::string out = key;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string resolveRawQuery(const std::string& rawQuery,
                            const std::optional<httpclient::Values>& queryParams) {
  if (!queryParams) return rawQuery;
  std::string encoded = httpclient::EncodeQuery(*queryParams);
  if (rawQuery.empty()) return encoded;
  return rawQuery + "&" + encoded;
}

utils::Result<std::optional<std::string>> resolveRequestBody(
    const std::optional<std::map<std::string, json::Value>>& body, bool isForm) {
  if (!body) return std::optional<std::string>();
  if (isForm) {
    httpclient::Values values;
    for (const auto& [key, value] : *body) values[key].push_back(FormText(value));
    return std::optional<std::string>(httpclient::EncodeQuery(values));
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [key, value] : *body) {
    w.Key(key);
    w.Any(value);
  }
  w.EndObject();
  if (!w.ok()) return utils::Fail("error while parsing body: " + w.failure());
  return std::optional<std::string>(std::move(out));
}

std::chrono::milliseconds RetryWait(int i, std::chrono::milliseconds waitMin,
                                    std::chrono::milliseconds waitMax) {
  // The longest wait the sleeper can be handed; larger products are clamped to it.
  constexpr int64_t kCeiling =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max())
          .count();
  int64_t base = waitMin.count() == 0 ? 500 : waitMin.count();
  if (base < 0) base = 0;
  int64_t wait = base;
  for (int k = 0; k < i && wait < kCeiling; ++k) {
    wait = wait > kCeiling / 2 ? kCeiling : wait * 2;
  }
  if (wait > kCeiling) wait = kCeiling;
  if (waitMax.count() >= 1 && wait > waitMax.count()) wait = waitMax.count();
  return std::chrono::milliseconds(wait);
}

utils::Result<httpclient::Response> HttpClient::Do() {
  const RequestConfig& rc = requestConfig;

  httpclient::Headers headers;
  bool isForm = false;
  for (const auto& [key, value] : rc.Headers) {
    headers.emplace_back(CanonicalHeaderKey(key), value);
    if (key == "Content-Type" && value == "application/x-www-form-urlencoded") isForm = true;
  }

  auto parsed = ParseUrl(rc.URL);
  if (!parsed) return utils::Fail(utils::Wrapf("error while creating url: ", parsed.error()));
  std::string query = resolveRawQuery(parsed->rawQuery, rc.QueryParams);
  std::string url = parsed->base;
  if (!query.empty()) url += "?" + query;

  auto body = resolveRequestBody(rc.Body, isForm);
  if (!body) return utils::Fail(utils::Wrapf("error while creating body: ", body.error()));

  if (!httpclient::IsToken(rc.Method)) {
    return utils::Fail("error while creating request: invalid method \"" + rc.Method + "\"");
  }
  for (const auto& [name, value] : headers) {
    if (!httpclient::IsToken(name)) {
      return utils::Fail("error while creating request: invalid header name \"" + name + "\"");
    }
    if (!httpclient::IsHeaderValue(value)) {
      return utils::Fail("error while creating request: value of header \"" + name +
                         "\" holds a line break");
    }
  }

  httpclient::Request req;
  req.method = rc.Method;
  req.url = url;
  req.headers = headers;
  req.body = *body;

  // A client of this request's own; only the kept-open connections are shared.
  httpclient::ClientOptions options;
  options.proxy = httpclient::ProxyMode::kDirect;
  options.timeout = settings_.attempt_timeout;
  options.ca_file = settings_.ca_file;
  options.follow_redirects = settings_.follow_redirects;
  options.redirects = httpclient::RedirectPolicy::kSameOrigin;
  options.connections = settings_.connections;
  options.max_answer_bytes = settings_.max_answer_bytes;
  httpclient::Client client(options);
  utils::Sleeper& sleeper =
      settings_.sleeper != nullptr ? *settings_.sleeper : utils::GlobalSleeper();

  const int retries = rc.Retries < 0 ? 0 : rc.Retries;
  utils::Error last;
  for (int i = 0; i <= retries; ++i) {
    auto resp = client.Do(req);
    if (resp) return resp;
    last = resp.error();
    // A request that could not even be sent, that was sent away to another server, or whose
    // answer passed the bound fails the same way every time.
    auto kind = httpclient::KindOf(last);
    if (kind == httpclient::ErrorKind::kRequest || kind == httpclient::ErrorKind::kRedirect ||
        kind == httpclient::ErrorKind::kTooLarge) {
      break;
    }
    if (i < retries) sleeper.Sleep(RetryWait(i, rc.RetryWaitMin, rc.RetryWaitMax));
  }
  return utils::Fail(utils::Error("error while sending request: " + rc.Method + " " +
                                      httpclient::RedactUrl(url) + ". Error: " + last.Text(),
                                  last));
}

}  // namespace http
