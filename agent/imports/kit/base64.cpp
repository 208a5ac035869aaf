#include "agent/imports/kit/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

#include "agent/utils/redact.h"

namespace kit {
namespace {

// OpenSSL takes int lengths: large inputs go through in whole blocks of these sizes.
constexpr std::size_t kChunkBytes = 3 * (1u << 20);    // bytes per encoded chunk
constexpr std::size_t kChunkLetters = 4 * (1u << 20);  // Base64 letters per decoded chunk

bool InAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

utils::Error BadByte(std::size_t offset) {
  return utils::Error("invalid Base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  // EVP_EncodeBlock writes a NUL after its output: one byte more, cut at the end.
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < data.size(); pos += kChunkBytes) {
    const std::size_t n = std::min(kChunkBytes, data.size() - pos);
    const int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(data.data() + pos),
                        static_cast<int>(n));
    written += static_cast<std::size_t>(len);
  }
  out.resize(written);
  return out;
}

utils::Result<std::string> Base64Decode(std::string_view text) {
  // Check the text and gather its letters (without line breaks) first, so that every error
  // names the offset of the offending byte in the input.
  std::string letters;
  letters.reserve(text.size());
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    const std::size_t quad = letters.size() % 4;
    if (c == '=') {
      // A quantum ends "xx==" or "xxx=", and nothing follows it.
      if (padding == 0 && quad >= 2) {
        padding = 1;
      } else if (padding == 1 && quad == 3 && letters.back() == '=') {
        padding = 2;
      } else {
        return utils::Fail(BadByte(i));
      }
    } else if (padding > 0 || !InAlphabet(c)) {
      return utils::Fail(BadByte(i));
    }
    letters.push_back(static_cast<char>(c));
  }
  if (letters.size() % 4 != 0) return utils::Fail(BadByte(text.size()));

  // EVP_DecodeBlock gives three bytes per four letters (padding decoded as zero bytes, cut
  // below) and a NUL after them.
  std::string out(letters.size() / 4 * 3 + 1, '\0');
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < letters.size(); pos += kChunkLetters) {
    const std::size_t n = std::min(kChunkLetters, letters.size() - pos);
    const int len =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(letters.data() + pos),
                        static_cast<int>(n));
    if (len < 0) return utils::Fail(BadByte(pos));  // not expected after the check above
    written += static_cast<std::size_t>(len);
  }
  out.resize(written - padding);
  return out;
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  utils::AddBasicSecret(user, password);
  std::string pair(user);
  pair += ':';
  pair += password;
  return "Basic " + Base64Encode(pair);
}

}  // namespace kit
