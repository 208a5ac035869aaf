#include "testsupport/downloadarea/downloadarea.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>

#include "base/httpclient/encoding.h"
#include "testsupport/httpfake/testca.h"
#include "update/signature/signature.h"

namespace downloadarea {
namespace {

constexpr std::string_view kRootPath = "/palvera/agent/";

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kDigits[md[i] >> 4];
    hex += kDigits[md[i] & 15];
  }
  return hex;
}

std::string ManifestPlatform(const names::Platform& platform) {
  std::string_view f = platform.downloadFolder;
  while (!f.empty() && f.front() == '/') f.remove_prefix(1);
  while (!f.empty() && f.back() == '/') f.remove_suffix(1);
  return std::string(f);
}

std::string MemPem(EVP_PKEY* key, bool isPrivate) {
  BIO* b = BIO_new(BIO_s_mem());
  if (isPrivate) {
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(b, key);
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string pem(p, static_cast<size_t>(n));
  BIO_free(b);
  return pem;
}

}  // namespace

SigningKeys MakeSigningKeys() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  SigningKeys keys{MemPem(key, true), MemPem(key, false)};
  EVP_PKEY_free(key);
  return keys;
}

utils::Result<std::unique_ptr<DownloadArea>> DownloadArea::Start(const std::string& workDir) {
  auto ca = httpfake::TestCa::Create(workDir, "downloadarea");
  if (!ca) return utils::Fail(ca.error());
  auto server = httpfake::Server::Start({.cert_file = ca->cert_file, .key_file = ca->key_file});
  if (!server) return utils::Fail(server.error());

  std::unique_ptr<DownloadArea> area(new DownloadArea());
  area->server_ = std::move(*server);
  area->caFile_ = ca->ca_file;
  area->keys_ = MakeSigningKeys();
  area->publicKeyFile_ = workDir + "/downloadarea-signing.pem";
  std::ofstream(area->publicKeyFile_) << area->keys_.publicPem;

  DownloadArea* self = area.get();
  area->server_->On("*", ".*", [self](const httpfake::RecordedRequest& req) {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (req.path.rfind(kRootPath, 0) == 0) {
      auto it = self->answers_.find(req.path.substr(kRootPath.size()));
      if (it != self->answers_.end()) return it->second;
    }
    return httpfake::Answer::Status(404, "no such file");
  });
  return area;
}

std::string DownloadArea::RootURL() const { return server_->Url(kRootPath); }

void DownloadArea::SetVersionFile(const std::string& body) {
  Set("version.txt", httpfake::Answer::Status(200, body));
}

std::string DownloadArea::ProgramPath(const std::string& version, const names::Platform& platform) {
  return httpclient::EscapePathSegment(version) + names::PublishedAgentPath(platform);
}

void DownloadArea::Publish(const std::string& version, const std::string& program,
                           const names::Platform& platform, const SigningKeys* signer) {
  const std::string path = ProgramPath(version, platform);
  signature::Manifest manifest{version, ManifestPlatform(platform), std::string(platform.agent),
                               Sha256Hex(program)};
  auto sig = signature::Sign(manifest, (signer ? *signer : keys_).privatePem);
  Set(path, httpfake::Answer::Status(200, program));
  Set(path + ".sig", httpfake::Answer::Status(200, sig ? *sig : std::string()));
}

void DownloadArea::Set(const std::string& pathBelowRoot, httpfake::Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[pathBelowRoot] = std::move(answer);
}

void DownloadArea::Remove(const std::string& pathBelowRoot) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.erase(pathBelowRoot);
}

std::vector<std::string> DownloadArea::RequestedPaths() const {
  std::vector<std::string> paths;
  for (const auto& req : server_->Requests()) {
    std::string p = req.path;
    if (p.rfind(kRootPath, 0) == 0) p = p.substr(kRootPath.size());
    paths.push_back(p);
  }
  return paths;
}

}  // namespace downloadarea
