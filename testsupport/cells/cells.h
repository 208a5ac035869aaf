// Test-side reader of export-file cells, written straight against OpenSSL so that it does not
// share code with the encryptor it checks.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

namespace database::testing {

inline std::string KeyOf(const std::string& secret) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(secret.data(), secret.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

// Standard Base64 with padding; nullopt when the text is not well formed.
inline std::optional<std::vector<unsigned char>> DecodeBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Opens raw cell bytes (nonce, tag, ciphertext); nullopt when they do not authenticate.
inline std::optional<std::string> OpenRaw(const std::string& key,
                                          const std::vector<unsigned char>& raw) {
  if (raw.size() < 28) return std::nullopt;
  const unsigned char* nonce = raw.data();
  std::vector<unsigned char> tag(raw.begin() + 12, raw.begin() + 28);
  const unsigned char* cipher = raw.data() + 28;
  const int n = static_cast<int>(raw.size() - 28);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(static_cast<size_t>(n) + 16, '\0');
  int len = 0, fin = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, cipher, n) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

inline std::optional<std::string> OpenCell(const std::string& key, const std::string& cell) {
  auto raw = DecodeBase64(cell);
  if (!raw) return std::nullopt;
  return OpenRaw(key, *raw);
}

}  // namespace database::testing
