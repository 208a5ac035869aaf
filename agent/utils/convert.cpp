#include "agent/utils/convert.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/utils/timefmt.h"
#include "base/strings/strings.h"

namespace utils {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal (or hexadecimal with a "p" exponent) floating-point text, with an optional sign,
// fraction and exponent, "Inf", "Infinity" or "NaN". The whole text must be the number.
bool ParseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (utils::EqualFoldAscii(body, "inf") || utils::EqualFoldAscii(body, "infinity")) {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (utils::EqualFoldAscii(s, "nan")) {
    out = std::nan("");
    return true;
  }
  // Only digits or a point may follow now: the parser below would also take "nan(...)" or a
  // signed "nan".
  if (body.empty() || !(IsDigit(body[0]) || body[0] == '.')) return false;
  auto format = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    if (body.find_first_of("pP") == std::string_view::npos) return false;
    format = std::chars_format::hex;
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, format);
  if (end != body.data() + body.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too small is zero; too large is an error.
    std::string text(s);
    v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return false;
    out = v;
    return true;
  }
  if (ec != std::errc()) return false;
  out = negative ? -v : v;
  return true;
}

bool UnitFactor(std::string_view unit, double& factor) {
  static constexpr std::array<std::pair<std::string_view, double>, 5> kUnits = {{
      {"B", 1.0},
      {"KB", 1024.0},
      {"MB", 1024.0 * 1024},
      {"GB", 1024.0 * 1024 * 1024},
      {"TB", 1024.0 * 1024 * 1024 * 1024},
  }};
  for (const auto& [name, f] : kUnits) {
    if (name == unit) {
      factor = f;
      return true;
    }
  }
  return false;
}

// "%.0f": the nearest whole number, half-way to even.
std::string FormatWhole(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 400> buf{};
  int n = std::snprintf(buf.data(), buf.size(), "%.0f", v);
  return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
}

// The length of the white-space character at s[i], 0 when there is none.
size_t SpaceLen(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  unsigned char c1 = at(i + 1), c2 = at(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return c2 >= 0x80 ? 3 : 0;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that ends at s[end-1], 0 when there is none.
size_t SpaceLenBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceLen(s, end - len) == len) return len;
  }
  return 0;
}

RE2::Options BytesOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

Result<std::string> ConvertSize(std::string_view size, std::string_view unitFrom,
                                std::string_view unitTo) {
  double value = 0;
  if (!ParseFloat(size, value)) return Fail("Invalid size value: " + std::string(size));
  double from = 0, to = 0;
  if (!UnitFactor(unitFrom, from)) return Fail("Unknown unit: " + std::string(unitFrom));
  if (!UnitFactor(unitTo, to)) return Fail("Unknown unit: " + std::string(unitTo));
  return FormatWhole(value * from / to);
}

Result<int64_t> ConvertDateStringToSeconds(std::string_view date, std::string_view layoutIn) {
  auto t = Parse(layoutIn, date);
  if (!t) return Fail(t.error());
  return t->Unix();
}

Result<std::string> ConvertDateStringAndIncreaseTime(std::string_view date,
                                                     std::string_view layoutIn,
                                                     std::string_view layoutOut,
                                                     int64_t increaseSeconds) {
  auto t = Parse(layoutIn, date);
  if (!t) return Fail(t.error());
  return t->Add(std::chrono::seconds(increaseSeconds)).Format(layoutOut);
}

int64_t GetPermanentRetentionTime() { return 4102444799; }

std::string GetDateTimeNow() { return Now().Format(kLayoutDateTime); }

std::string ParseHtmlToString(std::string_view html) {
  static const RE2 kTag("<[^>]*>", BytesOptions());
  std::string text(html);
  RE2::GlobalReplace(&text, kTag, "");
  ReplaceAll(text, "\n", " ");
  ReplaceAll(text, "&lt;", "<");
  ReplaceAll(text, "&gt;", ">");
  ReplaceAll(text, "&amp;", "&");
  ReplaceAll(text, "&quot;", "\"");
  ReplaceAll(text, "&apos;", "'");
  return std::string(TrimSpace(text));
}

std::vector<std::string> SplitStringIntoParts(std::string_view s, int length) {
  std::vector<std::string> parts;
  std::string current;
  for (std::string_view word : Fields(s)) {
    if (static_cast<int64_t>(current.size() + word.size()) + 4 > length) {
      parts.push_back(std::string(TrimSpace(current)) + "...");
      current.clear();
    }
    current += word;
    current += ' ';
  }
  if (!current.empty()) parts.emplace_back(TrimSpace(current));
  return parts;
}

bool IsDirectoryPath(std::string_view path) {
  static const auto* kPatterns = [] {
    auto* list = new std::vector<std::unique_ptr<RE2>>();
    for (const char* p : {
             R"(^[a-zA-Z]:\\$)",
             R"(^[a-zA-Z]://$)",
             R"(^[a-zA-Z]:/)",
             R"(^[a-zA-Z]:\\[^<>:"/\\|?*]+\\$)",
             R"(^://)",
             R"(^\\\\)",
             R"(^/)",
             R"(^[a-zA-Z0-9-_]+/)",
             R"(^[a-zA-Z0-9-_]+/[^<>:"|?*]+$)",
             R"(^\.{1,2}/)",
         }) {
      list->push_back(std::make_unique<RE2>(p, BytesOptions()));
    }
    return list;
  }();
  if (path.empty()) return false;
  std::string_view trimmed = TrimSpace(path);
  for (const auto& re : *kPatterns) {
    if (re->ok() && RE2::PartialMatch(trimmed, *re)) return true;
  }
  return false;
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = SpaceLen(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = SpaceLenBefore(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceLen(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < s.size() && SpaceLen(s, i) == 0) ++i;
    words.push_back(s.substr(start, i - start));
  }
  return words;
}

}  // namespace utils
