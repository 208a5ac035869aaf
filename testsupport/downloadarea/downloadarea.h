// A stand-in for the updater's download area, for tests: an HTTPS server on 127.0.0.1 with a
// certificate from a CA made when the test runs, serving "version.txt" and, per version, the
// published program and its signed manifest (".sig"), signed with keys also made at run time.
//
//   auto area = downloadarea::DownloadArea::Start(tempDir);   // Result<unique_ptr<...>>
//   (*area)->SetVersionFile("1.5.21\n");
//   (*area)->Publish("1.5.21", programBytes);
//   // hand RootURL(), CaFile() and PublicKeyFile() to the updater under test
//
// Any path can also be given a scripted answer (an error status, a body cut short...), and
// every request is recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "platform/names/names.h"
#include "testsupport/httpfake/server.h"

namespace downloadarea {

struct SigningKeys {
  std::string privatePem;
  std::string publicPem;
};

// A fresh Ed25519 key pair.
SigningKeys MakeSigningKeys();

class DownloadArea {
 public:
  // Starts the server; the CA, server certificate and key files go into `workDir`, which must
  // exist and outlive the area.
  static utils::Result<std::unique_ptr<DownloadArea>> Start(const std::string& workDir);

  // "https://127.0.0.1:<port>/palvera/agent/".
  std::string RootURL() const;
  // PEM of the CA that signed the server's certificate.
  const std::string& CaFile() const { return caFile_; }
  // PEM file of the public key whose private half signs what Publish publishes.
  const std::string& PublicKeyFile() const { return publicKeyFile_; }
  const SigningKeys& keys() const { return keys_; }

  // Serves "version.txt" with this body (status 200).
  void SetVersionFile(const std::string& body);
  // Publishes `program` for `version` under the platform's download folder, and its ".sig"
  // signed with `signer` (default: keys()).
  void Publish(const std::string& version, const std::string& program,
               const names::Platform& platform = names::kLinux,
               const SigningKeys* signer = nullptr);
  // The path of the published program below the root (version escaped as one segment).
  static std::string ProgramPath(const std::string& version,
                                 const names::Platform& platform = names::kLinux);
  // Answers requests for `pathBelowRoot` (as sent, still percent-encoded) with `answer`;
  // replaces what was served there. Unknown paths answer 404.
  void Set(const std::string& pathBelowRoot, httpfake::Answer answer);
  void Remove(const std::string& pathBelowRoot);

  // The paths below the root that were asked for, in order.
  std::vector<std::string> RequestedPaths() const;
  httpfake::Server& server() { return *server_; }

 private:
  DownloadArea() = default;

  std::unique_ptr<httpfake::Server> server_;
  std::string caFile_;
  std::string publicKeyFile_;
  SigningKeys keys_;
  mutable std::mutex mu_;
  std::map<std::string, httpfake::Answer> answers_;
};

}  // namespace downloadarea
