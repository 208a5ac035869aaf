#include "agent/utils/redact.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/error/error.h"

namespace utils {
namespace {

// How the search works. The forms of every secret that are texts of their own (the secret as is,
// its Base64 and Base64url forms, the Basic value of a pair) are kept in one trie of bytes. The
// text is read once, from its first byte to its last; a thread is a walk through the trie that
// started at some byte of the text. At each byte, the text may say one character in several
// ways: as the byte itself, or, where an escape starts, as the character that the escape stands
// for (a JSON escape, itself escaped up to twice more; a percent escape, encoded once or twice;
// "+" for a blank; an XML character reference, also with its "&" escaped). Every live thread,
// and a new one from the root, takes each of those readings to the byte where it ends; a thread
// that reaches the end of a form records the text from its first byte to there. So escapes may
// be mixed character by character, and the work is linear in the text: a thread lives only
// while what it read is the start of a form.
//
// The readings end at most kMaxEscape bytes after they start, so the threads that wait for a
// byte fit in a ring of kRing slots.
constexpr size_t kMaxEscape = 24;
constexpr size_t kRing = 32;
static_assert(kRing > kMaxEscape);

struct Node {
  uint32_t first_child = 0;   // 0: none
  uint32_t next_sibling = 0;  // 0: none
  unsigned char byte = 0;
  bool terminal = false;  // a form ends here
};

// The forms, as a trie of bytes; node 0 is the root.
class Forms {
 public:
  Forms() { Clear(); }

  void Clear() {
    nodes_.assign(1, Node{});
    root_.fill(0);
    pairs_.reset();
  }
  bool Empty() const { return nodes_.size() == 1; }

  void Add(std::string_view form) {
    if (form.size() < kMinSecretBytes) return;
    pairs_.set(Pair(static_cast<unsigned char>(form[0]), static_cast<unsigned char>(form[1])));
    uint32_t node = 0;
    for (unsigned char b : form) {
      uint32_t next = Step(node, b);
      if (next == 0) {
        next = static_cast<uint32_t>(nodes_.size());
        Node n;
        n.byte = b;
        if (node == 0) {
          root_[b] = next;
        } else {
          n.next_sibling = nodes_[node].first_child;
          nodes_[node].first_child = next;
        }
        nodes_.push_back(n);
      }
      node = next;
    }
    nodes_[node].terminal = true;
  }

  // The child of `node` on `b`; 0: none.
  uint32_t Step(uint32_t node, unsigned char b) const {
    if (node == 0) return root_[b];
    for (uint32_t c = nodes_[node].first_child; c != 0; c = nodes_[c].next_sibling) {
      if (nodes_[c].byte == b) return c;
    }
    return 0;
  }
  // Whether a form may start with the byte `b` read as it is, followed by the byte `next` read
  // as it is: the search's quick way past most bytes of a text.
  bool Starts(unsigned char b, unsigned char next) const { return pairs_[Pair(b, next)]; }
  bool Terminal(uint32_t node) const { return nodes_[node].terminal; }
  bool Leaf(uint32_t node) const { return nodes_[node].first_child == 0; }

 private:
  static size_t Pair(unsigned char a, unsigned char b) { return size_t{a} << 8 | b; }

  std::vector<Node> nodes_;
  std::array<uint32_t, 256> root_;
  std::bitset<256 * 256> pairs_;  // the first two bytes of each form
};

// One reading of the text at a byte: the bytes of the character it says, and where it ends.
struct Reading {
  size_t end = 0;
  unsigned char bytes[4] = {};
  unsigned char count = 0;
};

class Readings {
 public:
  void Clear() { count_ = 0; }
  void Byte(size_t end, unsigned char b) {
    if (count_ == kMax) return;
    Reading& r = all_[count_++];
    r.end = end;
    r.bytes[0] = b;
    r.count = 1;
  }
  // A code point, as UTF-8; no reading for a surrogate or a value past Unicode.
  void Code(size_t end, uint32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || count_ == kMax) return;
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
        if (Backslashes(text, p, intro) && At(text, p + intro, "u") &&
            Hex(text, p + intro + 1, 4) == 0x26) {
          XmlReading(text, p + intro + 5, out);
        }
      }
      break;
    default: break;
  }
}

bool StartsEscape(unsigned char c) { return c == '+' || c == '%' || c == '&' || c == '\\'; }

// The parts of `text` that say a form, sorted and merged (overlapping or touching parts become
// one); every part that starts before `before`.
std::vector<TextSpan> Search(const Forms& forms, std::string_view text, size_t before) {
  std::vector<TextSpan> found;
  if (forms.Empty()) return found;
  struct Thread {
    uint32_t node;
    size_t start;
  };
  // The threads by the byte they wait for, modulo kRing; kept from call to call (emptied after
  // each), so that a search allocates nothing once the ring has grown.
  thread_local std::array<std::vector<Thread>, kRing> waiting;
  size_t live = 0;
  // The thread that read `node` from `start` goes on with reading `r`.
  auto advance = [&](uint32_t node, size_t start, const Reading& r) {
    for (unsigned char i = 0; i < r.count; ++i) {
      node = forms.Step(node, r.bytes[i]);
      if (node == 0) return;
    }
    if (forms.Terminal(node)) found.push_back({start, r.end});
    if (forms.Leaf(node)) return;
    std::vector<Thread>& later = waiting[r.end % kRing];
    for (Thread& w : later) {
      if (w.node == node) {
        // Two readings of one start of a form: the part is the union of both.
        w.start = std::min(w.start, start);
        return;
      }
    }
    later.push_back({node, start});
    ++live;
  };
  Readings readings;
  Reading plain;
  plain.count = 1;
  const size_t stop = std::min(before, text.size());
  for (size_t p = 0; p < text.size(); ++p) {
    if (live == 0) {
      // No thread waits: skip the bytes where none would start. A thread from a byte read as it
      // is would end on the next byte (forms have more than two bytes), unless that byte starts
      // an escape or goes on with a form.
      for (; p < stop; ++p) {
        const unsigned char c = static_cast<unsigned char>(text[p]);
        if (StartsEscape(c)) break;
        if (p + 1 == text.size()) continue;
        const unsigned char next = static_cast<unsigned char>(text[p + 1]);
        if (StartsEscape(next) || forms.Starts(c, next)) break;
      }
      if (p >= stop) break;
    }
    const bool starting = p < before;
    std::vector<Thread>& slot = waiting[p % kRing];
    const unsigned char c = static_cast<unsigned char>(text[p]);
    const bool escape = StartsEscape(c);
    if (slot.empty() && !starting) continue;
    const Reading* first = &plain;
    const Reading* last = &plain + 1;
    if (escape) {
      ReadingsAt(text, p, readings);
      first = readings.begin();
      last = readings.end();
    } else {
      plain.end = p + 1;
      plain.bytes[0] = c;
    }
    // Every reading ends past p, so no thread is added to this slot while it is read.
    live -= slot.size();
    for (const Thread& t : slot) {
      for (const Reading* r = first; r != last; ++r) advance(t.node, t.start, *r);
    }
    slot.clear();
    if (starting) {
      for (const Reading* r = first; r != last; ++r) advance(0, p, *r);
    }
  }
  for (auto& slot : waiting) slot.clear();
  if (found.empty()) return found;
  std::sort(found.begin(), found.end(),
            [](const TextSpan& a, const TextSpan& b) { return a.begin < b.begin; });
  std::vector<TextSpan> merged;
  merged.push_back(found.front());
  for (const TextSpan& s : found) {
    if (s.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

std::string Base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string UrlAlphabet(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// The Base64 and Base64url forms of `value`: whole (with and without padding), and inside a
// longer encoded text at each of the three alignments, where only the characters made of the
// value's bits alone are the same whatever comes before and after.
void AddBase64Forms(Forms& forms, std::string_view value) {
  const std::string whole = Base64(value);
  std::string bare = whole;
  while (!bare.empty() && bare.back() == '=') bare.pop_back();
  for (const std::string& f : {whole, bare}) {
    forms.Add(f);
    forms.Add(UrlAlphabet(f));
  }
  for (size_t shift = 0; shift < 3; ++shift) {
    std::string shifted(shift, '\0');
    shifted.append(value);
    const std::string encoded = Base64(shifted);
    const size_t first = (8 * shift + 5) / 6;
    const size_t last = 8 * (shift + value.size()) / 6;
    if (last <= first) continue;
    const std::string inner = encoded.substr(first, last - first);
    forms.Add(inner);
    forms.Add(UrlAlphabet(inner));
  }
}

void AddAllForms(Forms& forms, std::string_view secret) {
  forms.Add(secret);
  AddBase64Forms(forms, secret);
}

class Secrets final : public QuoteFilter {
 public:
  std::vector<TextSpan> Find(std::string_view text, size_t before) const override {
    std::shared_lock lock(mutex);
    return Search(forms, text, before);
  }
  std::string_view Mark() const override { return kRedacted; }

  mutable std::shared_mutex mutex;
  Forms forms;
};

Secrets& State() {
  // Used until the process ends, also from exit paths; every quote is redacted before it is cut.
  static Secrets* state = [] {
    auto* s = new Secrets();
    SetQuoteFilter(s);
    return s;
  }();
  return *state;
}

}  // namespace

void AddSecret(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) return;
  Secrets& s = State();
  std::unique_lock lock(s.mutex);
  AddAllForms(s.forms, secret);
}

Status AddHandedOutSecret(std::string_view value) {
  if (value.size() > kMaxHandedOutBytes) {
    return Fail("value handed out by the product is larger than the bound of " +
                std::to_string(kMaxHandedOutBytes) + " bytes (" + std::to_string(value.size()) +
                " bytes)");
  }
  AddSecret(value);
  return {};
}

void AddBasicSecret(std::string_view user, std::string_view password) {
  Secrets& s = State();
  std::unique_lock lock(s.mutex);
  if (password.size() >= kMinSecretBytes) AddAllForms(s.forms, password);
  std::string pair = std::string(user) + ":" + std::string(password);
  if (pair.size() >= kMinSecretBytes) AddBase64Forms(s.forms, pair);
}

std::string Redact(std::string_view text) {
  const std::vector<TextSpan> hidden = State().Find(text, text.size());
  if (hidden.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (const TextSpan& span : hidden) {
    out.append(text.substr(from, span.begin - from));
    out += kRedacted;
    from = span.end;
  }
  out.append(text.substr(from));
  return out;
}

void ForgetSecrets() {
  Secrets& s = State();
  std::unique_lock lock(s.mutex);
  s.forms.Clear();
}

}  // namespace utils
