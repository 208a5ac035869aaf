#include "agent/http/payloads/payloads.h"
#include "base/utils/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

namespace payloads {
namespace {

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

template <class T>
utils::Result<std::string> SignRecord(const T& record, std::string_view secret) {
  auto payload = json::TryMarshal(record);
  if (!payload) return utils::Fail(payload.error());
  return Signature(*payload, secret);
}


}  // namespace

std::string Signature(std::string_view payload, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Empty views may hold null pointers; HMAC is given real ones.
  const char* key = secret.empty() ? "" : secret.data();
  const char* data = payload.empty() ? "" : payload.data();
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(data), payload.size(), mac, &len) == nullptr) {
    return std::string();  // not reached with a working library: SHA-256 is always there
  }
  return Hex(mac, len);
}

utils::Result<std::string> AddConnectionSignature(const std::string& agentId,
                                                  std::string_view secret) {
  return SignRecord(AddConnectionPayload{agentId}, secret);
}

std::string RetrieveConnectionParamsSignature(std::string_view secret) {
  return Signature(std::string_view(), secret);
}

utils::Result<std::string> ImportDataSignature(const std::string& filePath,
                                               const std::string& startedAt,
                                               const std::string& endedAt,
                                               std::string_view secret) {
  auto hash = Hash256FromFilePath(filePath);
  if (!hash) return utils::Fail(hash.error());
  return SignRecord(ImportDataPayload{*hash, endedAt, startedAt}, secret);
}

utils::Result<std::string> SendLogsSignature(int Status, const std::string& CurrentVersion,
                                             const std::string& StartedAt,
                                             const std::string& EndedAt, std::string_view secret) {
  return SignRecord(SendLogsPayload{CurrentVersion, EndedAt, StartedAt, Status}, secret);
}

utils::Result<std::string> Hash256FromFilePath(const std::string& filePath) {
  auto open_error = [&](int err) {
    return utils::Fail(utils::Wrapf("Error opening file: ",
                                    utils::Error("open " + filePath + ": " + std::strerror(err))));
  };
  if (filePath.find('\0') != std::string::npos) return open_error(EINVAL);
  utils::UniqueFd file{::open(filePath.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.get() < 0) return open_error(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return utils::Fail(utils::Wrapf("Error copying file: ", utils::Error("SHA-256 unavailable")));
  }
  std::array<unsigned char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return utils::Fail(utils::Wrapf(
          "Error copying file: ", utils::Error("read " + filePath + ": " + std::strerror(err))));
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return utils::Fail(utils::Wrapf("Error copying file: ", utils::Error("SHA-256 failed")));
  }
  return Hex(digest, len);
}

}  // namespace payloads
