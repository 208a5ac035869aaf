// Certificates made at test time: a certificate authority and a server certificate for
// 127.0.0.1, ::1 and localhost signed by it, written as PEM files into a folder. A test
// hands `ca_file` to the client and `cert_file`/`key_file` to a TLS Server; a second TestCa
// is a CA the client does not know.
#pragma once

#include <string>

#include "base/error/error.h"

namespace httpfake {

struct TestCa {
  std::string ca_file;    // the CA's certificate
  std::string cert_file;  // the server certificate
  std::string key_file;   // the server certificate's private key

  // Writes <dir>/<prefix>-ca.pem, <prefix>-server.pem and <prefix>-server.key (EC P-256
  // keys, valid from a day ago for 30 days).
  static utils::Result<TestCa> Create(const std::string& dir, const std::string& prefix = "test");
};

}  // namespace httpfake
