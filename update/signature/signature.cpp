#include "update/signature/signature.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace signature {
namespace {

constexpr std::size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

utils::Result<Pkey> LoadKey(std::string_view pem, bool isPrivate) {
  const char* what = isPrivate ? "private" : "public";
  if (pem.empty()) {
    return utils::Fail(std::string("no ") + what + " key for checking published programs");
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return utils::Fail("out of memory");
  Pkey key(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                     : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return utils::Fail(std::string("the ") + what + " key is not an Ed25519 key in PEM form");
  }
  return key;
}

std::string Hex(const unsigned char* data, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string Base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Decodes standard Base64 with padding; nullopt for anything else.
std::optional<std::string> Unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
  if (len < 0) return std::nullopt;
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

// Splits "key=value\n" off the front of `rest`.
utils::Result<std::string> TakeLine(std::string_view& rest, std::string_view key) {
  std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) {
    return utils::Fail("signature file is malformed: line \"" + std::string(key) +
                       "\" missing or not ended");
  }
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') {
    return utils::Fail("signature file is malformed: expected line \"" + std::string(key) +
                       "=...\"");
  }
  return std::string(line.substr(key.size() + 1));
}

}  // namespace

std::string ManifestText(const Manifest& m) {
  return "version=" + m.version + "\nplatform=" + m.platform + "\nprogram=" + m.program +
         "\nsha256=" + m.sha256 + "\n";
}

utils::Result<std::string> Sign(const Manifest& manifest, std::string_view privateKeyPem) {
  auto key = LoadKey(privateKeyPem, true);
  if (!key) return utils::Fail(key.error());
  const std::string text = ManifestText(manifest);
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<unsigned char, kSignatureSize> sig{};
  std::size_t sigLen = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sigLen,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return utils::Fail("signing failed");
  }
  return text + "signature=" + Base64(sig.data(), sigLen) + "\n";
}

utils::Result<Manifest> Verify(std::string_view sigFile, std::string_view publicKeyPem) {
  auto key = LoadKey(publicKeyPem, false);
  if (!key) return utils::Fail(key.error());
  if (sigFile.size() > kMaxSignatureFile) {
    return utils::Fail("signature file is malformed: longer than " +
                       std::to_string(kMaxSignatureFile) + " bytes");
  }
  std::string_view rest = sigFile;
  Manifest m;
  auto take = [&rest](std::string_view k, std::string& into) -> utils::Status {
    auto v = TakeLine(rest, k);
    if (!v) return utils::Fail(v.error());
    into = std::move(*v);
    return {};
  };
  std::string encoded;
  for (auto [k, into] : {std::pair<std::string_view, std::string*>{"version", &m.version},
                         {"platform", &m.platform},
                         {"program", &m.program},
                         {"sha256", &m.sha256}}) {
    if (auto s = take(k, *into); !s) return utils::Fail(s.error());
  }
  const std::size_t signedSize = sigFile.size() - rest.size();
  if (auto s = take("signature", encoded); !s) return utils::Fail(s.error());
  if (!rest.empty()) return utils::Fail("signature file is malformed: text after the signature");
  auto raw = Unbase64(encoded);
  if (!raw || raw->size() != kSignatureSize) {
    return utils::Fail("signature file is malformed: the signature is not 64 bytes in Base64");
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return utils::Fail("signature check could not start");
  }
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                       reinterpret_cast<const unsigned char*>(sigFile.data()), signedSize) != 1) {
    return utils::Fail("signature does not verify with the updater's public key");
  }
  return m;
}

utils::Status Check(std::string_view sigFile, std::string_view publicKeyPem,
                    const Manifest& expected) {
  auto got = Verify(sigFile, publicKeyPem);
  if (!got) return utils::Fail(got.error());
  auto mismatch = [](std::string_view field, const std::string& signedValue,
                     const std::string& wanted) {
    return utils::Fail("signed manifest names " + std::string(field) + " \"" + signedValue +
                       "\", expected \"" + wanted + "\"");
  };
  if (got->version != expected.version) return mismatch("version", got->version, expected.version);
  if (got->platform != expected.platform) {
    return mismatch("platform", got->platform, expected.platform);
  }
  if (got->program != expected.program) return mismatch("program", got->program, expected.program);
  if (got->sha256 != expected.sha256) {
    return utils::Fail("the downloaded program's SHA-256 " + expected.sha256 +
                       " differs from the signed manifest's " + got->sha256);
  }
  return {};
}

utils::Result<std::string> FileSha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::Fail("open " + path + ": " + std::strerror(errno));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return utils::Fail("SHA-256 could not start");
  }
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return utils::Fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &mdLen);
  return Hex(md.data(), mdLen);
}

}  // namespace signature
