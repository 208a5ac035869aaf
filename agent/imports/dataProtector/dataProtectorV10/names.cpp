#include "agent/imports/dataProtector/dataProtectorV10/names.h"

#include <locale.h>
#include <wctype.h>

#include <cstddef>
#include <cstdint>

#include "base/strings/strings.h"

namespace dataProtectorV10 {
namespace {

// The C library's Unicode case tables (the "C.UTF-8" locale); null when the system has none,
// and then only ASCII letters change.
locale_t UnicodeCtype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Decodes one UTF-8 sequence at `s[i]`; 0 bytes when it is not valid (over-long, a surrogate,
// beyond U+10FFFF, cut short).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

char32_t Upper(char32_t cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 'a' + 'A';
  if (cp < 0x80) return cp;
  locale_t loc = UnicodeCtype();
  if (loc == static_cast<locale_t>(nullptr)) return cp;
  const auto up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
  // Keep only a mapping to another valid scalar value.
  if (up > 0x10FFFF || (up >= 0xD800 && up <= 0xDFFF)) return cp;
  return up;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string UpperName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) {
      out += text[i];
      ++i;
      continue;
    }
    utils::AppendUtf8(out, Upper(cp));
    i += n;
  }
  return out;
}

bool IsBridgeSessionName(std::string_view name) {
  if (name.empty() || name.size() > 128 || !IsAsciiAlnum(name.front())) return false;
  for (char c : name) {
    if (!IsAsciiAlnum(c) && c != '/' && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool IsHostname(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    bool colon = false;
    for (char c : inner) {
      if (c == ':') {
        colon = true;
      } else if (!IsHexDigit(c) && c != '.') {
        return false;
      }
    }
    return colon;
  }
  for (char c : host) {
    if (!IsAsciiAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace dataProtectorV10
