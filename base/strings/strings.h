// Small text helpers shared by every layer: ASCII case folding, trimming, splitting and UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// `s` without the leading and trailing bytes that are among `cut`.
std::string_view Trim(std::string_view s, std::string_view cut);

// The parts of `text` between the separators, at most `max` of them (the last one holds the
// rest, separators included): Split("a,b,,c", ",") is {"a", "b", "", "c"}, Split("a_b_c", "_", 2)
// is {"a", "b_c"}. A text without separator is one part, the empty text one empty part. The
// parts point into `text`. `sep` must not be empty.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep,
                                    size_t max = std::string_view::npos);

// Appends the UTF-8 bytes of the code point `cp` (at most U+10FFFF; the caller has ruled out
// surrogates where they matter).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace utils
