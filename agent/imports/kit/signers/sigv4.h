// AWS Signature Version 4 (header form) for requests to AWS service endpoints.
//
//   kit::sigv4::Input in{.method = "GET", .host = "backup.us-east-1.amazonaws.com",
//                        .path = "/backup-jobs/",
//                        .query = kit::sigv4::CanonicalQuery({{"nextToken", token}}),
//                        .region = "us-east-1", .service = "backup", .time = now};
//   auto s = kit::sigv4::Sign(in, {.access_key = id, .secret_key = secret});
//   // send the query exactly as in.query, and the headers
//   //   Host: in.host, X-Amz-Date: s.amz_date, Authorization: s.authorization
//
// The path is signed as it is sent, each segment percent-encoded once more ("%3A" is signed
// as "%253A"), which is what every AWS service but S3 expects. The query is signed as the
// canonical text that CanonicalQuery builds, so the text sent must be exactly that text.
// The payload is the body's SHA-256; the signed headers are host, x-amz-date and the headers
// given in `headers` (content-type, x-amz-target), names in lower case, sorted.
//
// The secret key is used only to derive the signing key; it is never part of a result.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit::sigv4 {

struct Credentials {
  std::string access_key;
  std::string secret_key;
};

struct Input {
  std::string method = "GET";
  std::string host;  // the Host value sent (":port" when the port is not the default)
  std::string path;  // the path as sent; empty stands for "/"
  std::string query;  // the query as sent, without "?" (from CanonicalQuery)
  // Further headers to sign (content-type, x-amz-target), as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string region;
  std::string service;  // the signing name ("backup", "ec2")
  std::chrono::system_clock::time_point time;
};

struct Signature {
  std::string amz_date;        // "20150830T123600Z": the X-Amz-Date value
  std::string authorization;   // the Authorization value
  std::string signed_headers;  // "host;x-amz-date"
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;  // hex
};

// Percent-encodes every byte outside A-Za-z0-9 and "-_.~" as upper-case "%XX"; a blank is
// "%20", never "+".
std::string UriEncode(std::string_view text);

// The canonical query of (key, value) pairs, both not yet encoded: pairs sorted by encoded
// key, then encoded value, each "key=value", joined by "&".
std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> pairs);

// The canonical URI of a path as sent: each segment percent-encoded once more.
std::string CanonicalUri(std::string_view path);

// Lower-case hex of SHA-256.
std::string HexSha256(std::string_view data);

Signature Sign(const Input& input, const Credentials& credentials);

}  // namespace kit::sigv4
