// A small AWS API layer on the agent's HTTP client: the regional endpoints, SigV4-signed calls
// with AWS's "standard" retries, and error answers turned into errors that name the service,
// the operation, the status and AWS's error code.
//
//   awsapi::Config cfg{.access_key = k, .secret_key = s, .region = "eu-west-1"};
//   auto answer = awsapi::Send(cfg, awsapi::Call{.service = "backup",
//                                                .operation = "ListBackupPlans",
//                                                .path = "/backup/plans/"});
//
// Neither key, the Authorization header nor a body ever enters an error text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/httpclient/client.h"

namespace awsapi {

// The base address ("https://host[:port]", no path) of a service (its host and signing name:
// "backup", "ec2", ...) in a region.
using Resolver = std::function<std::string(std::string_view service, std::string_view region)>;

// The real hosts: "https://<service>.<region>.amazonaws.com", ".amazonaws.com.cn" for the
// "cn-" regions.
std::string AwsEndpoint(std::string_view service, std::string_view region);

struct Config {
  std::string access_key;
  std::string secret_key;
  std::string region;
  Resolver resolve = AwsEndpoint;
};

// "an AWS region is required", or "invalid AWS region: %s" for anything but lower-case
// letters, digits and "-".
utils::Status CheckRegion(std::string_view region);

// One operation's request.
struct Call {
  std::string service;    // host and signing name
  std::string operation;  // for error texts ("ListBackupPlans")
  std::string method = "GET";
  std::string path = "/";  // as sent: ids already escaped with httpclient::EscapePathSegment
  std::vector<std::pair<std::string, std::string>> query;  // not yet encoded
  std::vector<std::pair<std::string, std::string>> headers;  // signed: content-type, x-amz-target
  std::string body;
};

// The signed request of `call` at the current time (the injectable clock), and the canonical
// request it was signed over (for tests). Fails on the region and missing keys.
struct Built {
  httpclient::Request request;
  std::string canonical_request;
};
utils::Result<Built> Build(const Config& config, const Call& call);

// Sends `call` with up to three attempts (no answer, 500, 502, 503, 504 and AWS's throttling
// and transient error codes are retried after a doubling wait with full jitter, at most 20 s),
// each within 60 s. A 2xx answer comes back; any other is a kit::StatusError with the text
// "<service> <Operation> failed: status <status line>[, <code>][: <message>][ (request id <id>)]".
utils::Result<httpclient::Response> Send(const Config& config, const Call& call);

// "<service> <Operation>: answer could not be read: %v", the cause without read values.
utils::Error Unreadable(const Call& call, const utils::Error& cause);

// The query protocol's form body: Action, Version and the parameters, encoded as AWS signs them.
Call QueryCall(std::string service, std::string action, std::string version,
               std::vector<std::pair<std::string, std::string>> params);

// Whether an error code of an answer is one that AWS's standard retry mode retries.
bool RetryableCode(std::string_view code);

}  // namespace awsapi
