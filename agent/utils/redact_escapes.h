// The escape readers: the ways a text can say one character at a byte. A product writes a secret
// as it is, or with any character escaped (JSON, percent, "+" for a blank, XML references), and
// escapes may themselves be escaped again when a text is quoted inside another.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace utils::redaction {

// No reading is longer than this many bytes of text, so whatever waits for the end of a reading
// begun at a byte waits at most this far. The longest are an XML reference with ten decimal
// digits behind a twice JSON-escaped "&" ("\\u0026#0001114111;", 19 bytes) and a UTF-16 pair
// escaped three times ("\\\\ud83d\\\\ude00", 18 bytes); ReadingsAt asserts the bound.
inline constexpr size_t kMaxEscape = 24;

// One reading of the text at a byte: the bytes of the character it says, and where it ends.
struct Reading {
  size_t end = 0;
  unsigned char bytes[4] = {};
  unsigned char count = 0;
};

// The readings at one byte: at most four. The byte itself and, at "+", the blank; at "%", a
// percent escape and one encoded twice; at "&", an XML reference and one whose "&" is written
// "&amp;"; at "\", a JSON escape for each length of the backslash run that opens it (1, 2 or 4)
// that the run allows, where a run of 1 or 2 may also open an XML reference ("\u0026lt;").
// kMax leaves room for more.
class Readings {
 public:
  void Clear() { count_ = 0; }
  void Byte(size_t end, unsigned char b) {
    assert(count_ < kMax);
    Reading& r = all_[count_++];
    r.end = end;
    r.bytes[0] = b;
    r.count = 1;
  }
  // A code point, as UTF-8; no reading for a surrogate or a value past Unicode.
  void Code(size_t end, uint32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return;
    assert(count_ < kMax);
    Reading& r = all_[count_++];
    r.end = end;
    if (cp < 0x80) {
      r.bytes[0] = static_cast<unsigned char>(cp);
      r.count = 1;
    } else if (cp < 0x800) {
      r.bytes[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      r.bytes[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      r.count = 2;
    } else if (cp < 0x10000) {
      r.bytes[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      r.bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      r.bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      r.count = 3;
    } else {
      r.bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      r.bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      r.bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      r.bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      r.count = 4;
    }
  }
  const Reading* begin() const { return all_.data(); }
  const Reading* end() const { return all_.data() + count_; }

 private:
  static constexpr size_t kMax = 16;
  std::array<Reading, kMax> all_;
  size_t count_ = 0;
};

// Every way the text can be read at `p`: the byte itself, and the escapes that start there (a
// JSON escape, itself escaped up to twice more; a percent escape, encoded once or twice; "+" for
// a blank; an XML character reference, also with its "&" escaped as "&amp;" or "\u0026").
void ReadingsAt(std::string_view text, size_t p, Readings& out);

// Whether `s` is the beginning of an escape that the text's end cut short (`s` is not empty, and
// some escape of two bytes or more begins with `s` and goes on past it), and whether `s` is the
// end of one that the text's start cut (some escape ends with `s` and begins before it).
bool EscapeHead(std::string_view s);
bool EscapeTail(std::string_view s);

// Whether an escape may start with the byte `c` ("+", "%", "&", "\"): at any other byte the only
// reading is the byte itself.
inline constexpr std::array<bool, 256> kStartsEscape = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'+', '%', '&', '\\'}) t[c] = true;
  return t;
}();
inline bool StartsEscape(unsigned char c) { return kStartsEscape[c]; }

}  // namespace utils::redaction
