// The redactor's search (redact_search.h): one pass over a text in every automaton of a
// Dictionary at once, reading each escape as the character it says, with the safety net that
// hides a text too slow to search.
#include "agent/utils/redact_search.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>

#include "agent/utils/redact.h"
#include "agent/utils/redact_escapes.h"

namespace utils::redaction {
namespace {

// How the search works.
//
// The text is read once, from its first byte to its last. At each byte, the text may say one
// character in several ways (a reading): as the byte itself, or, where an escape starts, as the
// character that the escape stands for (see ReadingsAt). So there are several ways of reading
// the text up to a byte. A way of reading, as far as it matters, is an entry: the automaton it
// runs in and the state it reached there, waiting for the byte where its last reading ended.
// At each byte, every waiting entry, and a fresh start in each automaton, takes each reading to
// the byte where that reading ends.
//
// Why a handful of entries a byte is enough:
// - Two entries of one automaton that wait for one byte in one state go on alike from there:
//   one stands for both (see Enqueue).
// - An entry whose state after a reading is the fresh start's state there says nothing of what
//   came before that reading: the fresh start, which any way of reading reaches, stands for it,
//   and it is dropped. So escapes may be mixed character by character, yet the entries at a
//   byte are the distinct states that the readings of the last few bytes lead to.
// - A state is the longest end of what was read that begins a form (redact_automaton.h), so a
//   form that ends at a byte on some way of reading ends at a state on that entry's chain of
//   links, and Match finds it.
//
// Where a form ends, its start in the text comes from the entry's history: the bytes of the
// characters it has read (`decoded`) and the escapes it read (EscapeHistory). When a form ends
// right after another one on the same way of reading (as every byte of a secret that repeats
// itself does), the two parts overlap, and the first part's start serves (a form has at least
// as many bytes as a reading), so no history is looked up.
//
// The readings end at most kMaxEscape bytes after they start, so the entries that wait for a
// byte fit in a ring of kRing slots.
//
// The ends of a text. A text cut by whoever wrote it (a driver that cuts a message, a product
// that cuts its echo of a request) may end with the beginning of a form, or begin with its end.
// At the text's last byte, an entry's state is the longest end of that way of reading that
// begins a form (as everywhere), so the entries waiting there name every such beginning; one of
// kMinSecretBytes or more is hidden. So is one followed by an escape that the end cut short. The
// text's start is the same question on the text read backwards against the forms written
// backwards (Dictionary::Backwards): the search runs again, on the text's first bytes in reverse
// order, with the escapes that end at each byte as its readings, and keeps only what it finds
// at that text's end. It reads no further than a part of the longest form could reach, so it
// costs what the first forward search does at most, and usually a few bytes.
constexpr size_t kRing = 32;
static_assert(kRing > kMaxEscape);

// The safety net. Every search counts its steps (an entry taking a reading, a failure link
// followed, a history link followed). One that needs more than kStepsPerByte a byte (plus
// kStepsBase), holds more than kMaxEntries entries at one byte for each automaton, or more than
// kMaxEscapes remembered escapes, stops there and hides everything from the first byte that any
// live entry might have begun at: a text built to be slow is hidden rather than searched for
// long. Ordinary texts, and the texts of a secret that repeats itself, take a few steps a byte.
constexpr size_t kStepsPerByte = 64;
constexpr size_t kStepsBase = size_t{1} << 16;
constexpr size_t kMaxEntries = 64;
constexpr size_t kMaxEscapes = size_t{1} << 20;
// A search of a long text leaves its memory to the next one only up to this many elements.
constexpr size_t kKeptCapacity = size_t{1} << 16;

thread_local size_t last_steps = 0;

// The escapes that the entries of one search read, as a tree: each escape links to the one that
// its way of reading read before it (its parent), 0 being none. Between escapes, text bytes and
// read bytes go one for one, so knowing the escapes of a way of reading is enough to turn the
// position of a read byte into the position of the text byte it came from.
//
// Each escape also has a jump link, to an ancestor, set as in a skew-binary list: from any escape
// the ancestor that holds a given read position is reached in a number of links that grows with
// the logarithm of the escapes on the path, however long that way of reading is.
class EscapeHistory {
 public:
  void Clear() { escapes_.assign(1, Escape{}); }
  bool Full() const { return escapes_.size() > kMaxEscapes; }
  void Shrink() {
    if (escapes_.capacity() > kKeptCapacity) std::vector<Escape>().swap(escapes_);
  }

  // Remembers that text [text_begin, text_end) said the read bytes [read_begin, read_end) on the
  // way of reading whose last escape was `parent`; returns the new escape.
  uint32_t Add(uint32_t parent, size_t text_begin, size_t text_end, size_t read_begin,
               size_t read_end) {
    const uint32_t j1 = escapes_[parent].jump;
    const uint32_t j2 = escapes_[j1].jump;
    Escape e{text_begin, read_begin, parent, parent, escapes_[parent].depth + 1,
             static_cast<uint8_t>(text_end - text_begin),
             static_cast<uint8_t>(read_end - read_begin)};
    if (parent != 0 &&
        escapes_[parent].depth - escapes_[j1].depth == escapes_[j1].depth - escapes_[j2].depth) {
      e.jump = j2;
    }
    escapes_.push_back(e);
    return static_cast<uint32_t>(escapes_.size() - 1);
  }

  // The text byte where the read byte `at` begins, on the way of reading whose last escape is
  // `last` (inside an escape: where the escape begins); each link followed counts a step.
  size_t TextAt(uint32_t last, size_t at, size_t& steps) const {
    uint32_t h = last;
    while (h != 0 && escapes_[h].read_begin > at) {
      const uint32_t j = escapes_[h].jump;
      h = j != 0 && escapes_[j].read_begin > at ? j : escapes_[h].parent;
      ++steps;
    }
    if (h == 0) return at;
    const Escape& e = escapes_[h];
    const size_t read_end = e.read_begin + e.read_width;
    return at >= read_end ? e.text_begin + e.text_width + (at - read_end) : e.text_begin;
  }

 private:
  struct Escape {
    size_t text_begin = 0;   // where the escape starts in the text
    size_t read_begin = 0;   // where the character it says starts among the read bytes
    uint32_t parent = 0;     // the escape read before it on its way of reading
    uint32_t jump = 0;       // an ancestor further back (see above)
    uint32_t depth = 0;      // the escapes on the path from the root, itself included
    uint8_t text_width = 0;  // the escape's bytes
    uint8_t read_width = 0;  // the character's bytes
  };
  std::vector<Escape> escapes_ = {Escape{}};
};

// The searches' working memory, kept from call to call on each thread (emptied after each, and
// given back when a long text grew it), so that a search allocates little once it has grown.
class Search {
 public:
  std::vector<TextSpan> Run(const Dictionary& dict, std::string_view text, size_t before);
  // The parts at the start of `text` that end a form of `dict` (its Backwards dictionary is
  // searched): the one that begins at 0, and those that begin after an escape cut at the start;
  // within `allowance` steps.
  std::vector<TextSpan> RunStart(const Dictionary& dict, std::string_view text, size_t allowance);
  size_t Steps() const { return steps_; }
  size_t Budget() const { return budget_; }

 private:
  // One way of reading the text up to the byte where the entry waits, as far as it matters.
  struct Entry {
    uint32_t state = 0;         // the state reached in the automaton
    uint32_t automaton = 0;     // the automaton (Dictionary::Of)
    uint32_t last_escape = 0;   // the last escape read (EscapeHistory; 0: none)
    uint32_t match_length = 0;  // the form that ended with the last reading (0: none)
    size_t decoded = 0;         // the bytes of the characters read so far; the text's bytes
                                // before the first one read count as read
    size_t first_byte = 0;      // the byte of the fresh start that this way of reading began at
    size_t match_begin = 0;     // where the part that `match_length` ends began, if not 0
  };

  // The state that reading `r` takes automaton `i` to from state `s`.
  uint32_t Delta(size_t i, uint32_t s, const Reading& r) {
    const Automaton& a = dict_->Of(i);
    ++steps_;
    if (s == 0 && r.count == 1) return a.Root(dict_->Fold(i, r.bytes[0]));
    for (unsigned char k = 0; k < r.count; ++k) s = a.Step(s, dict_->Fold(i, r.bytes[k]), steps_);
    return s;
  }

  void Found(size_t begin, size_t end) {
    if (ends_only_) return;
    if (!found_.empty() && begin >= found_.back().begin && begin <= found_.back().end) {
      found_.back().end = std::max(found_.back().end, end);
    } else {
      found_.push_back({begin, end});
    }
  }

  // The entry that `from` (waiting at byte p) becomes with reading `r`, which took it to state
  // `s`; the part that a form ending there says is found.
  [[gnu::always_inline]] Entry Advance(const Entry& from, uint32_t s, size_t p, const Reading& r) {
    const size_t width = r.count;
    Entry e = from;
    e.state = s;
    e.decoded = from.decoded + width;
    if (r.end - p != width) {
      if (history_.Full()) overflow_ = true;
      e.last_escape = history_.Add(from.last_escape, p, r.end, from.decoded, e.decoded);
    }
    Matched(e, dict_->Of(e.automaton).Match(s), width, r.end, steps_);
    return e;
  }

  // `e` has read a character of `width` bytes, which ends at the text byte `end`, and the
  // longest form that ends there has `length` bytes (0: none): the part it says is found. When
  // the form before ended with the character before and this one is not longer than it by more
  // than that character, the two parts overlap and the earlier start serves; else the start is
  // looked up in the history (each link followed counts in `steps`).
  void Matched(Entry& e, uint32_t length, size_t width, size_t end, size_t& steps) {
    const uint32_t before = e.match_length;
    e.match_length = length;
    if (length == 0) return;
    if (before == 0 || length > before + width) {
      e.match_begin = history_.TextAt(e.last_escape, e.decoded - length, steps);
    }
    Found(e.match_begin, end);
  }

  // Puts `e` in the queue of the byte at `at`.
  [[gnu::always_inline]] void Enqueue(const Entry& e, size_t at) {
    std::vector<Entry>& slot = waiting_[at % kRing];
    for (Entry& w : slot) {
      if (w.state == e.state && w.automaton == e.automaton) {
        // `w` goes on for both, from the earlier first byte (what GiveUp hides). Its start serves
        // for `e` too: the form that ended with their last readings is the state's, so both
        // found a part that ends here or neither did, and a later part that takes `w`'s start
        // (Matched) overlaps `w`'s part, so with `e`'s part it hides all that `e`'s start would.
        w.first_byte = std::min(w.first_byte, e.first_byte);
        return;
      }
    }
    slot.push_back(e);
    ++live_;
    if (slot.size() > max_entries_) overflow_ = true;
  }

  // Whether a reading other than the byte itself may start at `p`.
  // (Backward: B, the search of a text's start; the hot paths are compiled for each.)
  template <bool B>
  bool EscapeAt(size_t p) const {
    if constexpr (B) return escape_from_[p] != escape_from_[p + 1];
    return StartsEscape(static_cast<unsigned char>(text_[p]));
  }

  // Whether a fresh start at `p` (read as it is) may lead anywhere: a form starts with it and
  // the next byte, or the next byte may be an escape.
  template <bool B>
  bool MayStart(size_t p) const {
    const unsigned char c = static_cast<unsigned char>(text_[p]);
    if (EscapeAt<B>(p)) return true;
    if (p + 1 == text_.size()) return false;
    const unsigned char next = static_cast<unsigned char>(text_[p + 1]);
    return EscapeAt<B>(p + 1) || dict_->Starts(c, next);
  }

  // `e` waits at `p`. At the text's end, the beginning of a form that its state stands for is
  // hidden, if it has kMinSecretBytes or more. Where an escape that the end cut short begins at
  // `p`, so is the longest such beginning that a form goes on past (the escape may say the
  // character that comes next); the escape itself, part of one character, stays.
  // Called where p >= ends_from_ only.
  void AtEnd(const Entry& e, size_t p) {
    const size_t n = text_.size();
    const Automaton& a = dict_->Of(e.automaton);
    uint32_t s = e.state;
    if (a.Depth(s) < kMinSecretBytes) return;
    if (p < n) {
      if (!(backwards_ ? EscapeTail(forward_.substr(0, n - p)) : EscapeHead(text_.substr(p)))) {
        return;
      }
      // Only whole forms end past their states (a chain no longer than the forms that end
      // inside one another).
      while (s != 0 && !a.GoesOn(s)) {
        s = a.Fail(s);
        ++steps_;
      }
      if (a.Depth(s) < kMinSecretBytes) return;
    }
    const uint32_t depth = a.Depth(s);
    ends_found_.push_back({history_.TextAt(e.last_escape, e.decoded - depth, steps_), p});
  }

  void Prepare(const Dictionary& dict, std::string_view text, size_t before);
  template <bool B>
  void Loop();
  void ReadBackwards(std::string_view text);

  template <bool B>
  size_t FollowAlone(size_t p);
  template <bool B>
  bool ReadAt(size_t p);
  void GiveUp(size_t p);
  std::vector<TextSpan> Finish();

  // The search under way.
  const Dictionary* dict_ = nullptr;
  bool ends_ = false;       // parts at the text's end are looked for
  size_t ends_from_ = 0;    // the entries that wait from here on stand at the end (AtEnd)
  bool ends_only_ = false;  // only those (a backward search)
  bool backwards_ = false;  // the text is another's first bytes in reverse order, `forward_`
  std::string_view forward_;
  std::string_view text_;  // the text up to the horizon
  size_t full_size_ = 0;   // the whole text's size
  size_t before_ = 0;      // parts that start from here on are not needed
  size_t budget_ = 0;      // the steps allowed
  size_t max_entries_ = 0;

  std::array<std::vector<Entry>, kRing> waiting_;  // the entries waiting for byte p at p % kRing
  EscapeHistory history_;
  std::vector<TextSpan> found_;       // the parts found, in the order found
  std::vector<TextSpan> ends_found_;  // the parts at the text's end found
  // A backward search: the bytes read, and the readings other than the byte itself in the order
  // of where they start (those that start at p: escapes_[escape_from_[p] .. escape_from_[p + 1])).
  std::string reversed_;
  std::vector<uint32_t> escape_from_;
  std::vector<std::pair<size_t, Reading>> escapes_;
  std::vector<Reading> backward_escapes_;
  std::vector<Reading> backward_readings_;
  Readings readings_;
  std::vector<uint8_t> waits_;  // per automaton: whether an entry of it waits at the byte read
  size_t live_ = 0;   // the entries in waiting_
  size_t steps_ = 0;
  bool overflow_ = false;
};

void Search::Prepare(const Dictionary& dict, std::string_view text, size_t before) {
  dict_ = &dict;
  found_.clear();
  ends_found_.clear();
  history_.Clear();
  // A quote needs the parts that start before `before`: none of them reaches past the horizon.
  full_size_ = text.size();
  const size_t horizon = before >= text.size()
                             ? text.size()
                             : std::min(text.size(), before + kMaxEscape * dict.Longest());
  text_ = text.substr(0, horizon);
  // A part at the end of a text longer than the horizon starts after `before`.
  ends_ = horizon == text.size();
  ends_from_ = ends_ ? text_.size() - std::min(text_.size(), kMaxEscape - 1) : ~size_t{0};
  before_ = before;
  live_ = 0;
  steps_ = 0;
  overflow_ = false;
  budget_ = kStepsBase + kStepsPerByte * horizon;
  max_entries_ = kMaxEntries * dict.Count();
}

std::vector<TextSpan> Search::Run(const Dictionary& dict, std::string_view text, size_t before) {
  Prepare(dict, text, before);
  Loop<false>();
  return Finish();
}

// Reads the text from its first byte to its last, or until it gives up.
template <bool B>
void Search::Loop() {
  const size_t stop = std::min(before_, text_.size());
  const size_t n = text_.size();
  for (size_t p = 0; p < n; ++p) {
    if (live_ == 0) {
      // No entry waits: skip the bytes where no fresh start would lead anywhere.
      while (p < stop && !MayStart<B>(p)) ++p;
      if (p >= stop) break;
    }
    if (waiting_[p % kRing].size() == 1 && !EscapeAt<B>(p)) {
      if (const size_t q = FollowAlone<B>(p); q > p) {
        if (steps_ > budget_) {
          GiveUp(q);
          return;
        }
        p = q - 1;
        continue;
      }
    }
    if (!ReadAt<B>(p)) return;
    // Past the bytes where nothing waits and nothing starts.
    while (p + 1 < n && waiting_[(p + 1) % kRing].empty() &&
           !(p + 1 < before_ && MayStart<B>(p + 1))) {
      ++p;
    }
  }
  // What waits at the end.
  if (ends_) {
    for (const Entry& e : waiting_[n % kRing]) AtEnd(e, n);
  }
}

// The quick path: one entry waits at `p`, and the bytes say only themselves. The entry goes on
// byte by byte without the ring while it stays the only one: while no other entry waits for the
// byte, it reaches more than a fresh start in its automaton would (a fresh start there is then
// redundant), and no fresh start is due in another automaton. Returns the byte where it stopped
// (p: it did not move), the entry waiting there.
template <bool B>
size_t Search::FollowAlone(size_t p) {
  std::vector<Entry>& slot = waiting_[p % kRing];
  Entry e = slot[0];
  const Automaton& a = dict_->Of(e.automaton);
  const size_t n = text_.size();
  size_t q = p;
  size_t steps = 0;
  while (q < n) {
    const unsigned char c = static_cast<unsigned char>(text_[q]);
    if (EscapeAt<B>(q) || (q > p && !waiting_[q % kRing].empty())) break;
    if (q < before_ && dict_->OthersStart(e.automaton, c) && MayStart<B>(q)) break;
    if (q >= ends_from_) AtEnd(e, q);
    const unsigned char b = dict_->Fold(e.automaton, c);
    const uint32_t to = a.Step(e.state, b, steps);
    ++steps;
    if (to == a.Root(b)) break;
    // As Advance does, for a byte that says itself.
    e.state = to;
    ++e.decoded;
    Matched(e, a.Match(to), 1, q + 1, steps);
    ++q;
  }
  steps_ += steps;
  if (q > p) {
    slot.clear();
    --live_;
    if (q < n) {
      Enqueue(e, q);
    } else if (ends_) {
      AtEnd(e, q);
    }
  }
  return q;
}

// The general path at byte `p`: every waiting entry, and a fresh start in each automaton, takes
// each reading. False: the search gave up.
template <bool B>
bool Search::ReadAt(size_t p) {
  std::vector<Entry>& slot = waiting_[p % kRing];
  const bool starting = p < before_ && MayStart<B>(p);
  if (slot.empty() && !starting) return true;
  const unsigned char c = static_cast<unsigned char>(text_[p]);
  const Reading* first = readings_.begin();
  const Reading* last = readings_.end();
  if constexpr (B) {
    backward_readings_.clear();
    backward_readings_.push_back({});
    backward_readings_.back().end = p + 1;
    backward_readings_.back().bytes[0] = c;
    backward_readings_.back().count = 1;
    for (uint32_t k = escape_from_[p]; k < escape_from_[p + 1]; ++k) {
      backward_readings_.push_back(backward_escapes_[k]);
    }
    first = backward_readings_.data();
    last = first + backward_readings_.size();
  } else {
    if (StartsEscape(c)) {
      ReadingsAt(text_, p, readings_);
    } else {
      readings_.Clear();
      readings_.Byte(p + 1, c);
    }
    first = readings_.begin();
    last = readings_.end();
  }
  if (p >= ends_from_) {
    for (const Entry& e : slot) AtEnd(e, p);
  }
  // Every reading ends past p, so no entry is added to this slot while it is read.
  live_ -= slot.size();
  waits_.assign(dict_->Count(), 0);
  for (const Entry& e : slot) waits_[e.automaton] = 1;
  for (const Reading* rp = first; rp != last; ++rp) {
    const Reading& r = *rp;
    for (uint32_t i = 0; i < dict_->Count(); ++i) {
      // Nothing waits in automaton i, and a fresh start there would go nowhere.
      if (!waits_[i] && (!starting || (r.count == 1 &&
                                       dict_->Of(i).Root(dict_->Fold(i, r.bytes[0])) == 0))) {
        continue;
      }
      // The state of a fresh start: where an entry reaches it, the entry's way of reading stands
      // for the fresh start too.
      const uint32_t fresh = Delta(i, 0, r);
      bool reached = false;
      for (const Entry& e : slot) {
        if (e.automaton != i) continue;
        const uint32_t s = Delta(i, e.state, r);
        if (s == fresh) continue;
        reached = true;
        Enqueue(Advance(e, s, p, r), r.end);
      }
      if (!reached && starting && fresh != 0) {
        Entry start;
        start.automaton = i;
        start.decoded = p;
        start.first_byte = p;
        Enqueue(Advance(start, fresh, p, r), r.end);
      }
    }
  }
  slot.clear();
  if (steps_ > budget_ || overflow_) {
    GiveUp(p);
    return false;
  }
  return true;
}

// Too slow a text: it is hidden from the first byte that a live entry may have begun at (or from
// `p`, where the search stops) to its end.
void Search::GiveUp(size_t p) {
  size_t from = p;
  for (const auto& slot : waiting_) {
    for (const Entry& e : slot) from = std::min(from, e.first_byte);
  }
  found_.push_back({std::min(from, full_size_), full_size_});
}

// The parts found, sorted and merged; the working memory emptied, and given back when it grew
// past what ordinary texts need, whatever the search found.
std::vector<TextSpan> Search::Finish() {
  found_.insert(found_.end(), ends_found_.begin(), ends_found_.end());
  ends_found_.clear();
  for (auto& slot : waiting_) {
    slot.clear();
    if (slot.capacity() > kMaxEntries) std::vector<Entry>().swap(slot);
  }
  live_ = 0;
  std::vector<TextSpan> merged;
  std::sort(found_.begin(), found_.end(),
            [](const TextSpan& a, const TextSpan& b) { return a.begin < b.begin; });
  for (const TextSpan& s : found_) {
    if (!merged.empty() && s.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  history_.Shrink();
  if (found_.capacity() > kKeptCapacity) std::vector<TextSpan>().swap(found_);
  if (ends_found_.capacity() > kKeptCapacity) std::vector<TextSpan>().swap(ends_found_);
  if (reversed_.capacity() > kKeptCapacity) std::string().swap(reversed_);
  if (escape_from_.capacity() > kKeptCapacity) std::vector<uint32_t>().swap(escape_from_);
  if (escapes_.capacity() > kKeptCapacity) {
    std::vector<std::pair<size_t, Reading>>().swap(escapes_);
  }
  if (backward_escapes_.capacity() > kKeptCapacity) std::vector<Reading>().swap(backward_escapes_);
  dict_ = nullptr;
  text_ = {};
  forward_ = {};
  backwards_ = false;
  ends_only_ = false;
  return merged;
}

// The first bytes of `text` that a part ending a form may take, in reverse order (reversed_),
// with the escapes that end at each (escape_from_, backward_escapes_), where each reading's bytes
// are reversed too. A way of reading the text's first bytes that says a form's last n bytes says at
// least n bytes, so the backward search needs the bytes up to the last one that a way of reading
// from the start (or from inside an escape cut at the start) reaches with at most Longest bytes
// read; past that, kMaxEscape bytes with none such.
void Search::ReadBackwards(std::string_view text) {
  const size_t longest = dict_->Longest();
  // Per byte, in a ring: the fewest bytes read by a way of reading that ends there.
  constexpr size_t kFar = ~size_t{0} >> 1;
  std::array<size_t, kRing> fewest;
  fewest.fill(kFar);
  escapes_.clear();
  size_t reach = 0;  // the last byte with at most `longest` bytes read
  size_t p = 0;
  for (; p < text.size() && p <= reach + kMaxEscape; ++p) {
    size_t& here = fewest[p % kRing];
    if (p < kMaxEscape) here = 0;  // a start, also after an escape cut at the start
    const size_t at = here;
    here = kFar;
    if (at <= longest) reach = p;
    if (at >= kFar) continue;
    const unsigned char c = static_cast<unsigned char>(text[p]);
    if (!StartsEscape(c)) {
      fewest[(p + 1) % kRing] = std::min(fewest[(p + 1) % kRing], at + 1);
      continue;
    }
    ReadingsAt(text, p, readings_);
    for (const Reading& r : readings_) {
      fewest[r.end % kRing] = std::min(fewest[r.end % kRing], at + r.count);
      if (r.end - p == 1 && r.bytes[0] == c) continue;  // the byte itself
      escapes_.push_back({p, r});
    }
  }
  if (p == text.size() && (p < kMaxEscape || fewest[p % kRing] <= longest)) reach = p;
  const size_t n = reach;
  forward_ = text.substr(0, n);
  reversed_.assign(forward_.rbegin(), forward_.rend());
  // Backwards, a reading of [b, e) starts at n - e and ends at n - b; counted per start first.
  escape_from_.assign(n + 2, 0);
  for (const auto& [b, r] : escapes_) {
    if (r.end <= n) ++escape_from_[n - r.end + 2];
  }
  for (size_t k = 2; k < escape_from_.size(); ++k) escape_from_[k] += escape_from_[k - 1];
  backward_escapes_.resize(escape_from_.back());
  for (const auto& [b, r] : escapes_) {
    if (r.end > n) continue;
    Reading back = r;
    back.end = n - b;
    std::reverse(back.bytes, back.bytes + back.count);
    backward_escapes_[escape_from_[n - r.end + 1]++] = back;
  }
  escape_from_.pop_back();
}

std::vector<TextSpan> Search::RunStart(const Dictionary& dict, std::string_view text,
                                       size_t allowance) {
  const Dictionary& backwards = dict.Backwards();
  dict_ = &backwards;
  ReadBackwards(text);
  const size_t n = reversed_.size();
  Prepare(backwards, reversed_, n);
  budget_ = allowance;
  backwards_ = true;
  ends_only_ = true;
  if (n > 0) Loop<true>();
  std::vector<TextSpan> parts = Finish();
  // [b, e) read backwards is [n - e, n - b) of the text.
  for (TextSpan& s : parts) s = {n - s.end, n - s.begin};
  std::reverse(parts.begin(), parts.end());
  return parts;
}

}  // namespace

std::vector<TextSpan> SearchText(const Dictionary& dict, std::string_view text, size_t before) {
  last_steps = 0;
  if (dict.Empty()) return {};
  thread_local Search search;
  std::vector<TextSpan> parts = search.Run(dict, text, before);
  last_steps = search.Steps();
  if (before == 0 || !dict.MayBeginInside(text)) return parts;
  // A part at the start ends where a way of reading has read at most the longest form, so within
  // kMaxEscape bytes a byte of it: when the first part found hides all that, nothing is to add.
  const size_t reach = std::min(text.size(), kMaxEscape * (dict.Longest() + 1));
  if (!parts.empty() && parts[0].begin == 0 && parts[0].end >= reach) return parts;
  // Both searches together take no more steps than the first was allowed.
  const std::vector<TextSpan> start =
      search.RunStart(dict, text, search.Budget() - std::min(search.Budget(), last_steps));
  last_steps += search.Steps();
  if (start.empty()) return parts;
  // The parts at the start join those found when they touch.
  std::vector<TextSpan> all;
  all.reserve(parts.size() + start.size());
  std::merge(parts.begin(), parts.end(), start.begin(), start.end(), std::back_inserter(all),
             [](const TextSpan& a, const TextSpan& b) { return a.begin < b.begin; });
  parts.clear();
  for (const TextSpan& s : all) {
    if (s.begin == s.end) continue;
    if (!parts.empty() && s.begin <= parts.back().end) {
      parts.back().end = std::max(parts.back().end, s.end);
    } else {
      parts.push_back(s);
    }
  }
  return parts;
}

size_t LastSteps() { return last_steps; }

}  // namespace utils::redaction
