#include "agent/utils/redact_escapes.h"

#include <cassert>
#include <string>
#include <vector>

namespace utils::redaction {
namespace {

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the `n` hex digits (either case) at `at`; -1 when they are not there.
int64_t Hex(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = HexDigit(static_cast<unsigned char>(text[at + i]));
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool At(std::string_view text, size_t at, std::string_view what) {
  return at <= text.size() && text.substr(at, what.size()) == what;
}

bool Backslashes(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (text[at + i] != '\\') return false;
  }
  return true;
}

// JSON escapes at `p` (a backslash): once escaped ("\/", "\u003c"), twice ("\\/", "\\\/",
// "\\u003c", "\\\"") or three times, "\u" in either hex case and UTF-16 pairs for characters
// past the first plane.
void JsonReadings(std::string_view text, size_t p, Readings& out) {
  size_t run = 0;
  while (p + run < text.size() && text[p + run] == '\\' && run < 2 * 4) ++run;
  for (size_t intro : {size_t{1}, size_t{2}, size_t{4}}) {
    if (run < intro) break;
    // A backslash says itself escaped once more; a quote and an escaped slash are escaped at
    // the level below.
    if (run >= 2 * intro) out.Byte(p + 2 * intro, '\\');
    const size_t below = p + 2 * intro - 1;
    if (run == 2 * intro - 1 && below < text.size()) {
      if (text[below] == '"') out.Byte(below + 1, '"');
      if (text[below] == '/' && intro > 1) out.Byte(below + 1, '/');
    }
    if (run != intro) continue;
    const size_t q = p + intro;
    if (q >= text.size()) continue;
    switch (text[q]) {
      case '/': out.Byte(q + 1, '/'); break;
      case 'b': out.Byte(q + 1, '\b'); break;
      case 'f': out.Byte(q + 1, '\f'); break;
      case 'n': out.Byte(q + 1, '\n'); break;
      case 'r': out.Byte(q + 1, '\r'); break;
      case 't': out.Byte(q + 1, '\t'); break;
      case 'u': {
        const int64_t unit = Hex(text, q + 1, 4);
        if (unit < 0) break;
        if (unit < 0xD800 || unit > 0xDFFF) {
          out.Code(q + 5, static_cast<uint32_t>(unit));
        } else if (unit <= 0xDBFF) {
          // The low half follows, escaped the same way.
          const size_t low_at = q + 5;
          if (!Backslashes(text, low_at, intro) || !At(text, low_at + intro, "u")) break;
          const int64_t low = Hex(text, low_at + intro + 1, 4);
          if (low < 0xDC00 || low > 0xDFFF) break;
          out.Code(low_at + intro + 5,
                   0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                       (static_cast<uint32_t>(low) - 0xDC00));
        }
        break;
      }
      default: break;
    }
  }
}

// An XML character reference whose "&" was read up to `q` ("amp;", "lt;", "#60;", "#x3C;").
void XmlReading(std::string_view text, size_t q, Readings& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  for (const auto& [name, c] : kNamed) {
    if (At(text, q, name)) out.Byte(q + name.size(), static_cast<unsigned char>(c));
  }
  if (!At(text, q, "#")) return;
  size_t at = q + 1;
  const bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
  if (hex) ++at;
  const size_t first = at;
  const size_t most = hex ? 8 : 10;
  uint64_t v = 0;
  for (; at < text.size() && at - first < most; ++at) {
    int d = HexDigit(static_cast<unsigned char>(text[at]));
    if (d < 0 || (!hex && d > 9)) break;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  if (at == first || at >= text.size() || text[at] != ';' || v == 0 || v > 0x10FFFF) return;
  out.Code(at + 1, static_cast<uint32_t>(v));
}

// The shapes of every escape that ReadingsAt reads, one string for each length: a byte stands for
// itself, except 'H' (a hex digit), 'D' (a decimal digit) and 'X' ("x" or "X"), which no escape
// holds as such.
std::vector<std::string> EscapeShapes() {
  std::vector<std::string> shapes = {"%HH", "%25HH"};
  std::vector<std::string> references = {"amp;", "lt;", "gt;", "quot;", "apos;"};
  for (size_t n = 1; n <= 10; ++n) references.push_back("#" + std::string(n, 'D') + ";");
  for (size_t n = 1; n <= 8; ++n) references.push_back("#X" + std::string(n, 'H') + ";");
  for (const char* amp : {"&", "&amp;", "\\u0026", "\\\\u0026"}) {
    for (const std::string& r : references) shapes.push_back(amp + r);
  }
  for (size_t intro : {size_t{1}, size_t{2}, size_t{4}}) {
    const std::string run(intro, '\\');
    for (char c : std::string_view("/bfnrt")) shapes.push_back(run + c);
    shapes.push_back(run + "uHHHH");
    shapes.push_back(run + "uHHHH" + run + "uHHHH");
    shapes.push_back(run + run);
    shapes.push_back(std::string(2 * intro - 1, '\\') + "\"");
    if (intro > 1) shapes.push_back(std::string(2 * intro - 1, '\\') + "/");
  }
  return shapes;
}

bool Fits(char shape, char c) {
  switch (shape) {
    case 'H': return HexDigit(static_cast<unsigned char>(c)) >= 0;
    case 'D': return c >= '0' && c <= '9';
    case 'X': return c == 'x' || c == 'X';
    default: return shape == c;
  }
}

// Whether `s` is a proper part of some escape, at its start (`head`) or at its end.
bool EscapePart(std::string_view s, bool head) {
  static const std::vector<std::string> shapes = EscapeShapes();
  if (s.empty() || s.size() >= kMaxEscape) return false;
  for (const std::string& shape : shapes) {
    if (s.size() >= shape.size()) continue;
    const size_t from = head ? 0 : shape.size() - s.size();
    bool fits = true;
    for (size_t i = 0; i < s.size() && fits; ++i) fits = Fits(shape[from + i], s[i]);
    if (fits) return true;
  }
  return false;
}

}  // namespace

bool EscapeHead(std::string_view s) { return EscapePart(s, true); }
bool EscapeTail(std::string_view s) { return EscapePart(s, false); }

// Every way the text can be read at `p`: the byte itself, and the escapes that start there.
void ReadingsAt(std::string_view text, size_t p, Readings& out) {
  out.Clear();
  const unsigned char c = static_cast<unsigned char>(text[p]);
  out.Byte(p + 1, c);
  switch (c) {
    case '+': out.Byte(p + 1, ' '); break;
    case '%': {
      if (int64_t v = Hex(text, p + 1, 2); v >= 0) out.Byte(p + 3, static_cast<unsigned char>(v));
      if (At(text, p + 1, "25")) {  // encoded twice
        if (int64_t v = Hex(text, p + 3, 2); v >= 0) {
          out.Byte(p + 5, static_cast<unsigned char>(v));
        }
      }
      break;
    }
    case '&':
      XmlReading(text, p + 1, out);
      if (At(text, p + 1, "amp;")) XmlReading(text, p + 5, out);  // "&amp;lt;": escaped twice
      break;
    case '\\':
      JsonReadings(text, p, out);
      // An XML reference whose "&" was JSON-escaped ("\u0026lt;").
      for (size_t intro : {size_t{1}, size_t{2}}) {
        if (Backslashes(text, p, intro) && At(text, p + intro, "u0026")) {
          XmlReading(text, p + intro + 5, out);
        }
      }
      break;
    default: break;
  }
  for ([[maybe_unused]] const Reading& r : out) assert(r.end - p <= kMaxEscape);
}

}  // namespace utils::redaction
