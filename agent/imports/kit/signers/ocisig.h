// Oracle Cloud Infrastructure request signatures (signature version 1: HTTP signatures with
// RSA-SHA256 over the date, the request target and the host, plus the body's length, type and
// SHA-256 for requests that carry one).
//
//   auto key = kit::ocisig::PrivateKey::Load(pem, passphrase);   // once per run
//   kit::ocisig::Input in{.method = "GET", .host = "iaas.eu-frankfurt-1.oraclecloud.com",
//                         .target = "/20160918/volumes?compartmentId=...", .time = now};
//   auto s = kit::ocisig::Sign(in, tenancy + "/" + user + "/" + fingerprint, *key);
//   // send the path and query exactly as in.target, and the headers
//   //   Date: s->date, Host: in.host, Authorization: s->authorization
//   //   (with a body also Content-Length, Content-Type and x-content-sha256 as in s)
//
// The key is read from PEM text (PKCS#1 or PKCS#8, plain or encrypted). A pass phrase is given
// to OpenSSL only when it is not empty, and OpenSSL never prompts on a terminal: an encrypted
// key without its pass phrase fails. Neither the key nor the pass phrase nor OpenSSL's own
// messages ever reach an error text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kit::ocisig {

class PrivateKey {
 public:
  // Fails with "private key could not be read" whatever the cause (no key, a damaged key, a
  // wrong or missing pass phrase).
  static utils::Result<PrivateKey> Load(std::string_view pem, std::string_view passphrase);

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;  // shared, immutable: copies may sign from several tasks
};

struct Input {
  std::string method = "GET";
  std::string host;    // the Host value sent (":port" when the port is not 443)
  std::string target;  // the path and query exactly as sent ("/20160918/volumes?limit=500")
  // A request with a body signs content-length, content-type and x-content-sha256 as well.
  std::optional<std::string> body;
  std::string content_type = "application/json";
  std::chrono::system_clock::time_point time;
  // The Date value as sent; empty: HttpDate(time).
  std::string date;
};

struct Signature {
  std::string date;            // "Thu, 05 Jan 2014 21:31:40 GMT": the Date value
  std::string authorization;   // the Authorization value
  std::string content_sha256;  // with a body: the x-content-sha256 value
  std::string content_length;  // with a body: the Content-Length value
  std::string signing_string;
  std::string signature;  // Base64
};

// "Thu, 05 Jan 2014 21:31:40 GMT".
std::string HttpDate(std::chrono::system_clock::time_point time);

// Base64 of SHA-256.
std::string Base64Sha256(std::string_view data);

// keyId is "<tenancy OCID>/<user OCID>/<fingerprint>". Fails only when OpenSSL cannot sign.
utils::Result<Signature> Sign(const Input& input, std::string_view key_id, const PrivateKey& key);

}  // namespace kit::ocisig
