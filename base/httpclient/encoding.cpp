#include "base/httpclient/encoding.h"

namespace httpclient {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string& out, std::string_view text, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, true);
  return out;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      AppendEscaped(out, key, true);
      out += '=';
      AppendEscaped(out, value, true);
    }
  }
  return out;
}

std::string EscapePathSegment(std::string_view text) {
  // "." and ".." would name the current or the parent folder; escaped, they are plain text.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

std::string RedactUrl(std::string_view url) {
  // The authority starts after "scheme://" (or at the start when there is no scheme) and
  // ends at the first "/", "?" or "#"; its user information ends at its last "@".
  size_t start = 0;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    bool scheme = sep > 0;
    for (size_t i = 0; i < sep && scheme; ++i) {
      char c = url[i];
      scheme = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    }
    if (scheme) start = sep + 3;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

}  // namespace httpclient
