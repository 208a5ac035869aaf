#include "agent/imports/awsBackup/awsapi/awsapi.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <random>

#include "agent/http/request.h"
#include "agent/imports/kit/attempts.h"
#include "agent/imports/kit/own_client.h"
#include "agent/imports/kit/signers/sigv4.h"
#include "agent/imports/kit/status_error.h"
#include "base/json/json.h"
#include "base/utils/clock.h"

namespace awsapi {
namespace {

constexpr std::chrono::seconds kAttemptLimit{60};
constexpr int kAttempts = 3;
constexpr std::chrono::seconds kMaxBackoff{20};

// The host and port of a base address, as the Host header carries it.
utils::Result<std::pair<std::string, std::string>> SplitBase(std::string_view base) {
  auto scheme = base.find("://");
  if (scheme == std::string_view::npos) return utils::Fail("invalid AWS endpoint address");
  std::string_view rest = base.substr(scheme + 3);
  std::string_view host = rest.substr(0, rest.find('/'));
  std::string origin(base.substr(0, scheme + 3 + host.size()));
  std::string host_value(host);
  if (host_value.size() > 4 && host_value.ends_with(":443") && base.starts_with("https")) {
    host_value.resize(host_value.size() - 4);
  }
  return std::make_pair(origin, host_value);
}

struct ErrorInfo {
  std::string code;
  std::string message;
  std::string request_id;
};

std::string AfterHash(std::string code) {
  if (auto p = code.rfind('#'); p != std::string::npos) code = code.substr(p + 1);
  if (auto p = code.find(':'); p != std::string::npos) code = code.substr(0, p);
  return code;
}

ErrorInfo ReadError(const httpclient::Response& r) {
  ErrorInfo info;
  if (auto id = r.Header("x-amzn-RequestId")) info.request_id = *id;
  else if (auto id2 = r.Header("x-amz-request-id")) info.request_id = *id2;
  if (auto t = r.Header("x-amzn-ErrorType")) info.code = AfterHash(*t);

  auto json = json::Parse(r.body);
  if (json && json->is_object()) {
    for (const char* key : {"__type", "code", "Code"}) {
      if (info.code.empty() && json->contains(key) && (*json)[key].is_string()) {
        info.code = AfterHash((*json)[key].get<std::string>());
      }
    }
    for (const char* key : {"message", "Message"}) {
      if (info.message.empty() && json->contains(key) && (*json)[key].is_string()) {
        info.message = (*json)[key].get<std::string>();
      }
    }
    return info;
  }
  pugi::xml_document doc;
  if (doc.load_buffer(r.body.data(), r.body.size())) {
    pugi::xml_node err = doc.child("ErrorResponse").child("Error");
    pugi::xml_node id = doc.child("ErrorResponse").child("RequestId");
    if (!err) {
      err = doc.child("Response").child("Errors").child("Error");
      id = doc.child("Response").child("RequestID");
    }
    if (err) {
      if (info.code.empty()) info.code = err.child_value("Code");
      info.message = err.child_value("Message");
      if (info.request_id.empty()) info.request_id = id.child_value();
    }
  }
  return info;
}

std::chrono::nanoseconds Backoff(int attempt) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  double cap = std::min<double>(std::pow(2.0, attempt - 1), kMaxBackoff.count());
  std::uniform_real_distribution<double> d(0.0, 1.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(d(rng) * cap));
}

}  // namespace

std::string AwsEndpoint(std::string_view service, std::string_view region) {
  std::string url = "https://" + std::string(service) + "." + std::string(region) + ".amazonaws.com";
  if (region.starts_with("cn-")) url += ".cn";
  return url;
}

utils::Status CheckRegion(std::string_view region) {
  if (region.empty()) return utils::Fail("an AWS region is required");
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return utils::Fail("invalid AWS region: " + std::string(region));
    }
  }
  return {};
}

bool RetryableCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
      "EC2ThrottledException", "RequestTimeout", "RequestTimeoutException"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

Call QueryCall(std::string service, std::string action, std::string version,
               std::vector<std::pair<std::string, std::string>> params) {
  params.emplace_back("Action", action);
  params.emplace_back("Version", std::move(version));
  Call c{.service = service, .operation = action, .method = "POST", .path = "/"};
  c.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  c.body = kit::sigv4::CanonicalQuery(std::move(params));
  return c;
}

utils::Result<Built> Build(const Config& config, const Call& call) {
  if (auto ok = CheckRegion(config.region); !ok) return utils::Fail(ok.error());
  if (config.access_key.empty() || config.secret_key.empty()) {
    return utils::Fail("AWS access key and secret key are required");
  }
  auto base = SplitBase(config.resolve(call.service, config.region));
  if (!base) return utils::Fail(base.error());

  kit::sigv4::Input in{.method = call.method,
                       .host = base->second,
                       .path = call.path,
                       .query = kit::sigv4::CanonicalQuery(call.query),
                       .headers = call.headers,
                       .body = call.body,
                       .region = config.region,
                       .service = call.service,
                       .time = utils::GlobalClock().Now()};
  kit::sigv4::Signature sig =
      kit::sigv4::Sign(in, {.access_key = config.access_key, .secret_key = config.secret_key});

  Built b;
  b.canonical_request = sig.canonical_request;
  b.request.method = call.method;
  b.request.url = base->first + call.path + (in.query.empty() ? "" : "?" + in.query);
  b.request.headers.emplace_back("Host", base->second);
  b.request.headers.emplace_back("X-Amz-Date", sig.amz_date);
  for (const auto& h : call.headers) b.request.headers.push_back(h);
  b.request.headers.emplace_back("Authorization", sig.authorization);
  if (call.method != "GET") b.request.body = call.body;
  return b;
}

utils::Result<httpclient::Response> Send(const Config& config, const Call& call) {
  utils::Result<httpclient::Response> outcome = utils::Fail("no attempt made");
  kit::OwnClient client(std::chrono::duration_cast<std::chrono::milliseconds>(kAttemptLimit));
  kit::RunAttempts(kAttempts, kit::AfterLast::kReturn, [&](int attempt) -> kit::Next {
    // Signed anew for every attempt: the signature carries the time.
    auto built = Build(config, call);
    if (!built) {
      outcome = utils::Fail(built.error());
      return {kit::Verdict::kStop};
    }
    auto r = client.Do(built->request);
    if (!r) {
      bool transport = httpclient::KindOf(r.error()) == httpclient::ErrorKind::kTransport;
      outcome = utils::Fail(utils::Wrapf(call.service + " " + call.operation + " failed: ",
                                         r.error()));
      return {transport ? kit::Verdict::kRetry : kit::Verdict::kStop, Backoff(attempt)};
    }
    if (r->status >= 200 && r->status < 300) {
      outcome = std::move(*r);
      return {kit::Verdict::kDone};
    }
    ErrorInfo info = ReadError(*r);
    std::string text = call.service + " " + call.operation +
                       " failed: status " + kit::StatusLine(r->status, r->reason);
    // What the answer says is quoted, cut as quotes are: it is the product's text.
    if (!info.code.empty()) text += ", " + utils::CutQuote(info.code);
    if (!info.message.empty()) text += ": " + utils::CutQuote(info.message);
    if (!info.request_id.empty()) text += " (request id " + utils::CutQuote(info.request_id) + ")";
    outcome = utils::Fail(kit::StatusErrorWithText(std::move(text), r->status, r->reason, {},
                                                   kit::UrlWithoutQuery(built->request.url)));
    bool retry = r->status == 500 || r->status == 502 || r->status == 503 || r->status == 504 ||
                 RetryableCode(info.code);
    return {retry ? kit::Verdict::kRetry : kit::Verdict::kStop, Backoff(attempt)};
  });
  return outcome;
}

utils::Error Unreadable(const Call& call, const utils::Error& cause) {
  return utils::Error(call.service + " " + call.operation + ": answer could not be read: " +
                          json::WithoutReadValues(cause).Text(),
                      json::WithoutReadValues(cause));
}

}  // namespace awsapi
