#include "agent/imports/kit/signers/ocisig.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/strings/strings.h"

namespace kit::ocisig {

struct PrivateKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

namespace {

std::string Base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len < 0 ? 0 : static_cast<size_t>(len));
  return out;
}

// OpenSSL's pass-phrase callback: hands over the pass phrase when there is one, and otherwise
// refuses, so that OpenSSL never falls back to prompting on the terminal.
int PassphraseCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* pass = static_cast<const std::string_view*>(u);
  if (pass == nullptr || pass->empty() || size <= 0) return 0;
  if (pass->size() > static_cast<size_t>(size)) return 0;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

}  // namespace

utils::Result<PrivateKey> PrivateKey::Load(std::string_view pem, std::string_view passphrase) {
  const utils::Error bad("private key could not be read");
  if (pem.empty() || pem.size() > static_cast<size_t>(INT_MAX)) return utils::Fail(bad);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return utils::Fail(bad);
  std::string_view pass = passphrase;
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, PassphraseCallback, &pass);
  BIO_free(bio);
  ERR_clear_error();  // OpenSSL's messages may quote what it read; none goes further
  if (pkey == nullptr) return utils::Fail(bad);
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return utils::Fail(bad);
  }
  auto impl = std::make_shared<Impl>();
  impl->pkey = pkey;
  return PrivateKey(std::move(impl));
}

std::string HttpDate(std::chrono::system_clock::time_point time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string Base64Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Base64(digest, sizeof digest);
}

utils::Result<Signature> Sign(const Input& input, std::string_view key_id, const PrivateKey& key) {
  Signature s;
  s.date = input.date.empty() ? HttpDate(input.time) : input.date;
  const std::string method = utils::AsciiLowerCopy(input.method);
  std::string headers = "date (request-target) host";
  s.signing_string = "date: " + s.date + "\n(request-target): " + method + " " + input.target +
                     "\nhost: " + input.host;
  if (input.body) {
    s.content_sha256 = Base64Sha256(*input.body);
    s.content_length = std::to_string(input.body->size());
    headers += " content-length content-type x-content-sha256";
    s.signing_string += "\ncontent-length: " + s.content_length +
                        "\ncontent-type: " + input.content_type +
                        "\nx-content-sha256: " + s.content_sha256;
  }

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return utils::Fail("request could not be signed");
  std::vector<unsigned char> sig;
  size_t len = 0;
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.impl().pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len,
                           reinterpret_cast<const unsigned char*>(s.signing_string.data()),
                           s.signing_string.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len,
                        reinterpret_cast<const unsigned char*>(s.signing_string.data()),
                        s.signing_string.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return utils::Fail("request could not be signed");
  s.signature = Base64(sig.data(), len);
  s.authorization = "Signature version=\"1\",headers=\"" + headers + "\",keyId=\"" +
                    std::string(key_id) + "\",algorithm=\"rsa-sha256\",signature=\"" +
                    s.signature + "\"";
  return s;
}

}  // namespace kit::ocisig
