#include "agent/utils/redact.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/error/error.h"

namespace utils {
namespace {

// How the search works. The forms of every secret that are texts of their own are kept in two
// Aho-Corasick automata: one of the secrets as they are, one of their Base64 forms (written in
// the standard alphabet; the text's "-" and "_" are read there as "+" and "/", so Base64url and
// texts that mix the two alphabets are found by the same states). A state is the longest end of
// what was read that begins some form; its failure link is the next shorter such end.
//
// The text is read once, from its first byte to its last. At each byte, the text may say one
// character in several ways: as the byte itself, or, where an escape starts, as the character
// that the escape stands for (a JSON escape, itself escaped up to twice more; a percent escape,
// encoded once or twice; "+" for a blank; an XML character reference, also with its "&"
// escaped). So there are several ways of reading the text up to a byte, and each byte holds the
// states that those ways reach, each state at most once (an entry): every entry, and a fresh
// start, takes each reading to the byte where that reading ends. An entry whose state after a
// reading says nothing of what came before the reading is the fresh start's state there, which
// any other way of reading the text up to that byte also reaches; it is dropped. So escapes may
// be mixed character by character, and a byte holds a handful of entries however long, repeated
// or overlapping the secrets are.
//
// Where a form ends, its start in the text is found from the entry's history: how many bytes
// of the read characters it has seen, and where each escape it read began and ended. Between
// escapes, text and characters go byte for byte; the escapes are a chain with jump links, so
// the start is found in a number of steps that grows with the logarithm of the escapes read.
// When a form ends right after another one on the same way of reading (as every byte of a
// secret that repeats itself does), the two parts overlap and the first part's start serves.
//
// The readings end at most kMaxEscape bytes after they start, so the entries that wait for a
// byte fit in a ring of kRing slots.
constexpr size_t kMaxEscape = 24;
constexpr size_t kRing = 32;
static_assert(kRing > kMaxEscape);

// Every search counts its steps (an entry taking a reading, a failure link followed). One that
// needs more than kStepsPerByte a byte (plus kStepsBase), or holds more than kMaxEntries entries
// at one byte, stops there and hides everything from the first byte that any live entry might
// have begun at: a text built to be slow is hidden rather than searched for long. Ordinary
// texts, and the texts of a secret that repeats itself, take a few steps a byte.
constexpr size_t kStepsPerByte = 64;
constexpr size_t kStepsBase = size_t{1} << 16;
constexpr size_t kMaxEntries = 64;
// The escapes that a search remembers (where a form's start is looked up): as many as a text
// that is no more than escapes inside a secret's parts needs up to a size, the rest is hidden.
constexpr size_t kMaxEscapes = size_t{1} << 20;

thread_local size_t last_steps = 0;

unsigned char FoldBase64(unsigned char b) {
  return b == '-' ? '+' : b == '_' ? '/' : b;
}

// One automaton: a trie of bytes with failure links; node 0 is the root. The nodes of a form
// that the trie did not hold yet are added one after another, so a node's first child is
// usually the next node; other children are kept apart.
class Automaton {
 public:
  Automaton() { Clear(); }

  // Forgets every form and gives back their memory.
  void Clear() {
    std::vector<unsigned char>(1, 0).swap(byte_);
    std::vector<uint8_t>(1, 0).swap(flags_);
    std::vector<uint32_t>(1, 0).swap(fail_);
    std::vector<uint32_t>(1, 0).swap(depth_);
    root_.fill(0);
    std::unordered_map<uint64_t, uint32_t>().swap(extra_);
    std::vector<std::pair<uint32_t, uint32_t>>().swap(extra_list_);
    std::unordered_map<uint32_t, uint32_t>().swap(out_);
    deep_.reset();
  }
  bool Empty() const { return byte_.size() == 1; }

  void Add(std::string_view form) {
    uint32_t node = 0;
    size_t i = 0;
    for (; i < form.size(); ++i) {
      const uint32_t next = Child(node, static_cast<unsigned char>(form[i]));
      if (next == 0) break;
      node = next;
    }
    const size_t grow = byte_.size() + (form.size() - i);
    byte_.reserve(grow);
    flags_.reserve(grow);
    for (; i < form.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(form[i]);
      const auto next = static_cast<uint32_t>(byte_.size());
      if (node == 0) {
        root_[b] = next;
      } else if (!(flags_[node] & kChain) && node + 1 == next) {
        flags_[node] |= kChain;
      } else {
        flags_[node] |= kExtra;
        extra_.emplace(Key(node, b), next);
        extra_list_.push_back({node, next});
      }
      byte_.push_back(b);
      flags_.push_back(0);
      node = next;
    }
    flags_[node] |= kTerminal;
  }

  // Computes the failure links, the depths and the longest form that ends at each node (breadth
  // first: a node's link is found from its parent's).
  void Build() {
    const size_t n = byte_.size();
    fail_.assign(n, 0);
    depth_.assign(n, 0);
    out_.clear();
    deep_.reset();
    std::sort(extra_list_.begin(), extra_list_.end());
    std::vector<uint32_t> queue;
    queue.reserve(n);
    for (uint32_t c : root_) {
      if (c != 0) {
        depth_[c] = 1;
        queue.push_back(c);
      }
    }
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint32_t x = queue[head];
      auto visit = [&](uint32_t c) {
        const unsigned char b = byte_[c];
        deep_.set(b);
        depth_[c] = depth_[x] + 1;
        uint32_t f = fail_[x];
        while (f != 0 && Child(f, b) == 0) f = fail_[f];
        const uint32_t link = f != 0 ? Child(f, b) : root_[b];
        fail_[c] = link == c ? 0 : link;
        const uint32_t l = fail_[c];
        if (l != 0 && (flags_[l] & (kTerminal | kOut))) {
          flags_[c] |= kOut;
          out_[c] = (flags_[l] & kTerminal) ? l : out_[l];
        } else {
          flags_[c] &= static_cast<uint8_t>(~kOut);
        }
        queue.push_back(c);
      };
      if (flags_[x] & kChain) visit(x + 1);
      if (flags_[x] & kExtra) {
        auto it = std::lower_bound(extra_list_.begin(), extra_list_.end(),
                                   std::pair<uint32_t, uint32_t>{x, 0});
        for (; it != extra_list_.end() && it->first == x; ++it) visit(it->second);
      }
    }
  }

  // The state after reading `b` in state `s`; each failure link followed counts a step.
  uint32_t Step(uint32_t s, unsigned char b, size_t& steps) const {
    if (s != 0 && !deep_[b]) return root_[b];
    while (s != 0) {
      if (const uint32_t c = Child(s, b); c != 0) return c;
      s = fail_[s];
      ++steps;
    }
    return root_[b];
  }

  // The length of the longest form that ends at state `s`; 0: none.
  uint32_t Match(uint32_t s) const {
    const uint8_t f = flags_[s];
    if (f & kTerminal) return depth_[s];
    if (f & kOut) return depth_[out_.find(s)->second];
    return 0;
  }

  // The first two bytes of every form.
  template <typename F>
  void EachStart(F&& f) const {
    for (unsigned a = 0; a < 256; ++a) {
      const uint32_t x = root_[a];
      if (x == 0) continue;
      if (flags_[x] & kChain) f(static_cast<unsigned char>(a), byte_[x + 1]);
      if (flags_[x] & kExtra) {
        auto it = std::lower_bound(extra_list_.begin(), extra_list_.end(),
                                   std::pair<uint32_t, uint32_t>{x, 0});
        for (; it != extra_list_.end() && it->first == x; ++it) {
          f(static_cast<unsigned char>(a), byte_[it->second]);
        }
      }
    }
  }

  uint32_t Root(unsigned char b) const { return root_[b]; }

 private:
  static constexpr uint8_t kChain = 1;     // the next node is a child
  static constexpr uint8_t kExtra = 2;     // children in extra_
  static constexpr uint8_t kTerminal = 4;  // a form ends here
  static constexpr uint8_t kOut = 8;       // a shorter form ends here too (out_)

  static uint64_t Key(uint32_t node, unsigned char b) { return uint64_t{node} << 8 | b; }

  uint32_t Child(uint32_t node, unsigned char b) const {
    if (node == 0) return root_[b];
    const uint8_t f = flags_[node];
    if ((f & kChain) && byte_[node + 1] == b) return node + 1;
    if (f & kExtra) {
      auto it = extra_.find(Key(node, b));
      if (it != extra_.end()) return it->second;
    }
    return 0;
  }

  std::vector<unsigned char> byte_;  // the byte that leads to each node
  std::vector<uint8_t> flags_;
  std::vector<uint32_t> fail_;
  std::vector<uint32_t> depth_;
  std::array<uint32_t, 256> root_;
  std::unordered_map<uint64_t, uint32_t> extra_;          // (node, byte) -> child
  std::vector<std::pair<uint32_t, uint32_t>> extra_list_;  // (node, child)
  std::unordered_map<uint32_t, uint32_t> out_;  // node -> the longest form ending there, if kOut
  std::bitset<256> deep_;                       // bytes that lead to nodes below the root's
};

// The forms of the known secrets.
class Forms {
 public:
  void Clear() {
    for (Automaton& a : automata_) a.Clear();
    pairs_.reset();
    longest_ = 0;
  }
  bool Empty() const { return automata_[0].Empty() && automata_[1].Empty(); }

  void AddPlain(std::string_view form) {
    if (form.size() < kMinSecretBytes) return;
    automata_[0].Add(form);
    longest_ = std::max(longest_, form.size());
  }
  void AddBase64(std::string_view form) {
    if (form.size() < kMinSecretBytes) return;
    automata_[1].Add(form);
    longest_ = std::max(longest_, form.size());
  }
  // The bytes of the longest form.
  size_t Longest() const { return longest_; }
  // After adding: links and the first pairs.
  void Build() {
    pairs_.reset();
    for (Automaton& a : automata_) a.Build();
    automata_[0].EachStart([&](unsigned char a, unsigned char b) { pairs_.set(Pair(a, b)); });
    automata_[1].EachStart([&](unsigned char a, unsigned char b) {
      for (unsigned char x : Unfolded(a)) {
        for (unsigned char y : Unfolded(b)) pairs_.set(Pair(x, y));
      }
    });
  }

  const Automaton& Of(size_t which) const { return automata_[which]; }
  // Whether a form may start with the byte `b` read as it is, followed by the byte `next` read
  // as it is: the search's quick way past most bytes of a text.
  bool Starts(unsigned char b, unsigned char next) const { return pairs_[Pair(b, next)]; }

 private:
  static size_t Pair(unsigned char a, unsigned char b) { return size_t{a} << 8 | b; }
  static std::vector<unsigned char> Unfolded(unsigned char b) {
    if (b == '+') return {'+', '-'};
    if (b == '/') return {'/', '_'};
    return {b};
  }

  std::array<Automaton, 2> automata_;  // the secrets as they are; their Base64 forms
  std::bitset<256 * 256> pairs_;       // the first two bytes of each form
  size_t longest_ = 0;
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
        if (Backslashes(text, p, intro) && At(text, p + intro, "u0026")) {
          XmlReading(text, p + intro + 5, out);
        }
      }
      break;
    default: break;
  }
}

constexpr std::array<bool, 256> kStartsEscape = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'+', '%', '&', '\\'}) t[c] = true;
  return t;
}();
bool StartsEscape(unsigned char c) { return kStartsEscape[c]; }

// The searches' working memory, kept from call to call on each thread (emptied after each), so
// that a search allocates nothing once it has grown.
class Search {
 public:
  std::vector<TextSpan> Run(const Forms& forms, std::string_view text, size_t before);

 private:
  // One way of reading the text up to the byte where the entry waits, as far as it matters.
  struct Entry {
    uint32_t state;
    uint32_t which;   // the automaton
    uint32_t hist;    // the last escape read (0: none)
    uint32_t match;   // the length of the form that ended with the last reading (0: none)
    size_t read;      // characters' bytes read so far (text bytes before the first escape count)
    size_t origin;    // the byte of the fresh start that this way of reading goes back to
    size_t match_at;  // where the part that `match` ends began, if `match` is not 0
  };
  // One escape read: text [text_begin, text_begin + text_width) said read bytes
  // [read_begin, read_begin + read_width).
  struct Escape {
    size_t text_begin, read_begin;
    uint32_t parent, jump, level;
    uint8_t text_width, read_width;
  };

  uint32_t Delta(const Automaton& a, uint32_t which, uint32_t s, const Reading& r) {
    ++steps_;
    if (s == 0 && r.count == 1) return a.Root(which == 1 ? FoldBase64(r.bytes[0]) : r.bytes[0]);
    for (unsigned char i = 0; i < r.count; ++i) {
      const unsigned char b = which == 1 ? FoldBase64(r.bytes[i]) : r.bytes[i];
      s = a.Step(s, b, steps_);
    }
    return s;
  }

  uint32_t AddEscape(uint32_t parent, size_t text_begin, size_t text_end, size_t read_begin,
                     size_t read_end) {
    if (escapes_.size() > kMaxEscapes) overflow_ = true;
    const uint32_t j1 = escapes_[parent].jump;
    const uint32_t j2 = escapes_[j1].jump;
    Escape e{text_begin, read_begin, parent, parent, escapes_[parent].level + 1,
             static_cast<uint8_t>(text_end - text_begin), static_cast<uint8_t>(read_end - read_begin)};
    if (parent != 0 &&
        escapes_[parent].level - escapes_[j1].level == escapes_[j1].level - escapes_[j2].level) {
      e.jump = j2;
    }
    escapes_.push_back(e);
    return static_cast<uint32_t>(escapes_.size() - 1);
  }

  // The byte of the text where the characters' byte `at` begins, on the way of reading whose
  // last escape is `h` (inside an escape: where the escape begins).
  size_t TextAt(uint32_t h, size_t at) {
    while (h != 0 && escapes_[h].read_begin > at) {
      const uint32_t j = escapes_[h].jump;
      h = j != 0 && escapes_[j].read_begin > at ? j : escapes_[h].parent;
      ++steps_;
    }
    if (h == 0) return at;
    const Escape& e = escapes_[h];
    const size_t read_end = e.read_begin + e.read_width;
    return at >= read_end ? e.text_begin + e.text_width + (at - read_end) : e.text_begin;
  }

  void Found(size_t begin, size_t end) {
    if (!found_.empty() && begin >= found_.back().begin && begin <= found_.back().end) {
      found_.back().end = std::max(found_.back().end, end);
    } else {
      found_.push_back({begin, end});
    }
  }

  // The entry that `from` (at byte p) becomes with reading `r`, which took it to state `s`; the
  // part that a form ending there says is found.
  Entry Advance(const Forms& forms, const Entry& from, uint32_t s, size_t p, const Reading& r) {
    const size_t width = r.count;
    Entry e = from;
    e.state = s;
    e.read = from.read + width;
    if (r.end - p != width) e.hist = AddEscape(from.hist, p, r.end, from.read, e.read);
    e.match = forms.Of(e.which).Match(s);
    if (e.match != 0) {
      // A form that ends right after the last one on this way of reading overlaps it (a form has
      // at least as many bytes as a reading): the part found goes on from the last one's start.
      if (from.match == 0 || e.match > from.match + width) {
        e.match_at = TextAt(e.hist, e.read - e.match);
      }
      Found(e.match_at, r.end);
    }
    return e;
  }

  // `e` waits for the byte at `at`.
  void Wait(const Entry& e, size_t at) {
    std::vector<Entry>& slot = waiting_[at % kRing];
    for (Entry& w : slot) {
      if (w.state == e.state && w.which == e.which) {
        // Two ways of reading reach one state: one of them stands for both.
        w.origin = std::min(w.origin, e.origin);
        if (w.match != 0 && e.match != 0) w.match_at = std::min(w.match_at, e.match_at);
        return;
      }
    }
    slot.push_back(e);
    ++live_;
    if (slot.size() > kMaxEntries) overflow_ = true;
  }

  // Too slow a text: it is hidden from the first byte that a live entry may have begun at (or
  // from `p`, where the search stops) to its end `n`.
  void GiveUp(size_t p, size_t n) {
    size_t from = p;
    for (const auto& slot : waiting_) {
      for (const Entry& e : slot) from = std::min(from, e.origin);
    }
    found_.push_back({std::min(from, n), n});
  }

  std::array<std::vector<Entry>, kRing> waiting_;
  std::vector<Escape> escapes_;
  std::vector<TextSpan> found_;
  size_t live_ = 0;
  size_t steps_ = 0;
  bool overflow_ = false;
};

std::vector<TextSpan> Search::Run(const Forms& forms, std::string_view text, size_t before) {
  found_.clear();
  escapes_.assign(1, Escape{0, 0, 0, 0, 0, 0, 0});
  // A quote needs the parts that start before `before`: none of them reaches past the horizon.
  const size_t horizon =
      before >= text.size() ? text.size()
                            : std::min(text.size(), before + kMaxEscape * forms.Longest());
  live_ = 0;
  steps_ = 0;
  overflow_ = false;
  const size_t budget = kStepsBase + kStepsPerByte * horizon;
  Readings readings;
  Reading plain;
  plain.count = 1;
  const size_t stop = std::min(before, text.size());
  const size_t full = text.size();
  text = text.substr(0, horizon);
  const size_t n = text.size();
  // Whether a fresh start at `p` (read as it is) may lead anywhere: a form starts with it and
  // the next byte, or the next byte may be an escape.
  auto may_start = [&](size_t p) {
    const unsigned char c = static_cast<unsigned char>(text[p]);
    if (StartsEscape(c)) return true;
    if (p + 1 == n) return false;
    const unsigned char next = static_cast<unsigned char>(text[p + 1]);
    return StartsEscape(next) || forms.Starts(c, next);
  };
  size_t p = 0;
  for (; p < n; ++p) {
    if (live_ == 0) {
      // No entry waits: skip the bytes where no fresh start would lead anywhere.
      while (p < stop && !may_start(p)) ++p;
      if (p >= stop) break;
    }
    std::vector<Entry>& slot = waiting_[p % kRing];
    if (slot.size() == 1 && !StartsEscape(static_cast<unsigned char>(text[p]))) {
      // One entry and bytes that say only themselves: the entry goes on byte by byte without the
      // ring while it stays the only one, reaches more than a fresh start would, and no fresh
      // start is due in the other automaton.
      Entry e = slot[0];
      const Automaton& a = forms.Of(e.which);
      const Automaton& other = forms.Of(1 - e.which);
      const bool base64 = e.which == 1;
      size_t q = p;
      size_t steps = 0;
      while (q < n) {
        const unsigned char c = static_cast<unsigned char>(text[q]);
        if (StartsEscape(c) || (q > p && !waiting_[q % kRing].empty())) break;
        const unsigned char b = base64 ? FoldBase64(c) : c;
        if (!other.Empty() && other.Root(base64 ? c : FoldBase64(c)) != 0 && q < before &&
            may_start(q)) {
          break;
        }
        const uint32_t to = a.Step(e.state, b, steps);
        ++steps;
        if (to == a.Root(b)) break;
        // As Advance does, for a byte that says itself.
        e.state = to;
        ++e.read;
        const uint32_t m = a.Match(to);
        if (m != 0) {
          if (e.match == 0 || m > e.match + 1) e.match_at = TextAt(e.hist, e.read - m);
          Found(e.match_at, q + 1);
        }
        e.match = m;
        ++q;
      }
      steps_ += steps;
      if (q > p) {
        slot.clear();
        --live_;
        if (q < n) Wait(e, q);
        p = q - 1;
        if (steps_ > budget) {
          GiveUp(q, full);
          break;
        }
        continue;
      }
    }
    const bool starting = p < before && may_start(p);
    if (slot.empty() && !starting) {
      // Past the bytes where nothing waits and nothing starts.
      while (p + 1 < n && waiting_[(p + 1) % kRing].empty() &&
             !(p + 1 < before && may_start(p + 1))) {
        ++p;
      }
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[p]);
    const Reading* first = &plain;
    const Reading* last = &plain + 1;
    if (StartsEscape(c)) {
      ReadingsAt(text, p, readings);
      first = readings.begin();
      last = readings.end();
    } else {
      plain.end = p + 1;
      plain.bytes[0] = c;
    }
    // Every reading ends past p, so no entry is added to this slot while it is read.
    live_ -= slot.size();
    bool has[2] = {false, false};
    for (const Entry& e : slot) has[e.which] = true;
    for (const Reading* r = first; r != last; ++r) {
      for (uint32_t which = 0; which < 2; ++which) {
        const Automaton& a = forms.Of(which);
        if (a.Empty() || (!starting && !has[which])) continue;
        // The state of a fresh start: where an entry reaches it, the entry's way of reading
        // stands for the fresh start too.
        const uint32_t fresh = Delta(a, which, 0, *r);
        bool reached = false;
        for (const Entry& e : slot) {
          if (e.which != which) continue;
          const uint32_t s = Delta(a, which, e.state, *r);
          if (s == fresh) continue;
          reached = true;
          Wait(Advance(forms, e, s, p, *r), r->end);
        }
        if (!reached && starting && fresh != 0) {
          Wait(Advance(forms, Entry{0, which, 0, 0, p, p, 0}, fresh, p, *r), r->end);
        }
      }
    }
    slot.clear();
    if (steps_ > budget || overflow_) {
      GiveUp(p, full);
      break;
    }
  }
  if (live_ != 0) {
    for (auto& slot : waiting_) slot.clear();
  }
  last_steps = steps_;
  std::vector<TextSpan> merged;
  if (found_.empty()) return merged;
  std::sort(found_.begin(), found_.end(),
            [](const TextSpan& a, const TextSpan& b) { return a.begin < b.begin; });
  merged.push_back(found_.front());
  for (const TextSpan& s : found_) {
    if (s.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  // A search of a long text leaves its memory to the next one only up to a point.
  if (escapes_.capacity() > (size_t{1} << 16)) std::vector<Escape>().swap(escapes_);
  if (found_.capacity() > (size_t{1} << 16)) std::vector<TextSpan>().swap(found_);
  return merged;
}

std::vector<TextSpan> SearchText(const Forms& forms, std::string_view text, size_t before) {
  if (forms.Empty()) return {};
  thread_local Search search;
  return search.Run(forms, text, before);
}

std::string Base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The Base64 forms of `value` (standard alphabet; Base64url is read by the same states): whole
// (with and without padding), and inside a longer encoded text at each of the three alignments,
// where only the characters made of the value's bits alone are the same whatever comes before
// and after.
void AddBase64Forms(Forms& forms, std::string_view value) {
  const std::string whole = Base64(value);
  std::string bare = whole;
  while (!bare.empty() && bare.back() == '=') bare.pop_back();
  forms.AddBase64(whole);
  forms.AddBase64(bare);
  for (size_t shift = 0; shift < 3; ++shift) {
    std::string shifted(shift, '\0');
    shifted.append(value);
    const std::string encoded = Base64(shifted);
    const size_t first = (8 * shift + 5) / 6;
    const size_t last = 8 * (shift + value.size()) / 6;
    if (last <= first) continue;
    forms.AddBase64(std::string_view(encoded).substr(first, last - first));
  }
}

void AddAllForms(Forms& forms, std::string_view secret) {
  forms.AddPlain(secret);
  AddBase64Forms(forms, secret);
}

class Secrets final : public QuoteFilter {
 public:
  std::vector<TextSpan> Find(std::string_view text, size_t before) const override {
    std::shared_lock lock(mutex);
    return SearchText(forms, text, before);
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
  s.forms.Build();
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
  s.forms.Build();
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

size_t LastSearchSteps() { return last_steps; }

}  // namespace utils
