// Small text helpers shared by every layer: ASCII case folding and trimming.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// The ASCII lower-case form of one byte; other bytes are kept.
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A-Z turned to a-z; other bytes (UTF-8 included) are kept.
std::string AsciiLowerCopy(std::string_view s);

// Whether `a` and `b` are equal without regard to ASCII letter case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Whether `s` ends with `suffix` without regard to ASCII letter case.
bool HasSuffixFold(std::string_view s, std::string_view suffix);

// `s` without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimAsciiSpace(std::string_view s);

}  // namespace utils
