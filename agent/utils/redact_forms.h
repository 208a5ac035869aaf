// The forms that the redactor searches for: each secret as it is and its Base64 forms, kept in
// groups of automata that are built once and never changed, so that a search can read a group
// while another is built.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/redact_automaton.h"

namespace utils::redaction {

// A value registered as a secret.
struct SecretValue {
  std::string text;
  // A Basic pair ("user:password"): only its Base64 forms travel; the pair as it is says
  // nothing that its password (registered on its own) does not.
  bool base64_only = false;
};

// The Base64 text of `text` (standard alphabet, padded).
std::string Base64(std::string_view text);

// The Base64 forms of `value` (standard alphabet; Base64url is read by the same states): whole
// (with and without padding), and inside a longer encoded text at each of the three alignments,
// where only the characters made of the value's bits alone are the same whatever comes before
// and after. Forms shorter than kMinSecretBytes are left out.
std::vector<std::string> Base64Forms(std::string_view value);

// The automata of some values: one of the values as they are, one of their Base64 forms. The
// Base64 automaton holds the standard alphabet; a search reads the text's "-" and "_" there as
// "+" and "/", so Base64url, and texts that mix the two alphabets, are found by the same states.
// Each has a twin holding the same forms written backwards, which finds where a text begins with
// the end of a form (a search of the text's first bytes read backwards).
class FormGroup {
 public:
  // Builds the automata of `values`: time and memory linear in their forms' size.
  explicit FormGroup(std::vector<SecretValue> values);

  const std::vector<SecretValue>& Values() const { return values_; }
  // The bytes of the values (the measure that decides when groups are merged).
  size_t Bytes() const { return bytes_; }
  const Automaton& Plain() const { return plain_; }
  const Automaton& Base64() const { return base64_; }
  const Automaton& PlainBackwards() const { return plain_backwards_; }
  const Automaton& Base64Backwards() const { return base64_backwards_; }
  // The bytes of the longest form.
  size_t Longest() const { return longest_; }
  // Whether some form may hold the four bytes `gram` (Quad); false: none does. Base64 forms are
  // asked for with FoldBase64 of each byte.
  bool MayHold(uint32_t gram) const {
    const uint64_t h = gram * 0x9E3779B97F4A7C15u;
    const size_t mask = grams_.size() * 64 - 1;
    const size_t a = (h >> 20) & mask;
    const size_t b = (h >> 42) & mask;
    return (grams_[a / 64] >> (a % 64) & 1) != 0 && (grams_[b / 64] >> (b % 64) & 1) != 0;
  }

 private:
  void Hold(std::string_view form);

  std::vector<SecretValue> values_;
  size_t bytes_ = 0;
  Automaton plain_;
  Automaton base64_;
  Automaton plain_backwards_;
  Automaton base64_backwards_;
  size_t longest_ = 0;
  std::vector<uint64_t> grams_;  // a Bloom filter of every four bytes of every form
};

// Four bytes as MayHold asks for them.
inline uint32_t Quad(const unsigned char* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// The byte that the Base64 automata read for the text's byte `b`.
inline unsigned char FoldBase64(unsigned char b) { return b == '-' ? '+' : b == '_' ? '/' : b; }

// The secrets known at one moment, as a search sees them: the non-empty automata of every group,
// and what the search asks of all of them together. Immutable; a registration makes a new one.
class Dictionary {
 public:
  Dictionary() = default;
  explicit Dictionary(std::vector<std::shared_ptr<const FormGroup>> groups);

  const std::vector<std::shared_ptr<const FormGroup>>& Groups() const { return groups_; }
  bool Empty() const { return automata_.empty(); }
  // Whether the text may begin with the end of a form, or with an escape cut at the start
  // followed by one: false when none of its first bytes could begin a part of four bytes or
  // more of some form. A quick test that spares most texts the search of their start.
  bool MayBeginInside(std::string_view text) const;
  // The same forms written backwards (the groups' backward twins), for a search of a text read
  // from its end; empty when this one is.
  const Dictionary& Backwards() const { return backwards_ ? *backwards_ : *this; }

  // The automata, numbered from 0.
  size_t Count() const { return automata_.size(); }
  const Automaton& Of(size_t i) const { return *automata_[i].automaton; }
  // Whether automaton `i` holds Base64 forms (it reads FoldBase64 of each byte).
  bool IsBase64(size_t i) const { return automata_[i].base64; }
  // The byte that automaton `i` reads for the text's byte `b`.
  unsigned char Fold(size_t i, unsigned char b) const { return IsBase64(i) ? FoldBase64(b) : b; }

  // Whether some form may start with the byte `b` read as it is, followed by the byte `next`
  // read as it is: the search's quick way past most bytes of a text.
  bool Starts(unsigned char b, unsigned char next) const { return pairs_[size_t{b} << 8 | next]; }
  // Whether a form of an automaton other than `i` starts with the text's byte `b`.
  bool OthersStart(size_t i, unsigned char b) const {
    return starting_[b] > (Of(i).Root(Fold(i, b)) != 0 ? 1u : 0u);
  }
  // The bytes of the longest form.
  size_t Longest() const { return longest_; }

 private:
  struct Part {
    const Automaton* automaton;
    bool base64;
  };
  Dictionary(std::vector<std::shared_ptr<const FormGroup>> groups, bool backwards);

  std::vector<std::shared_ptr<const FormGroup>> groups_;
  std::shared_ptr<const Dictionary> backwards_;  // null in a backward one, and when empty
  std::vector<Part> automata_;
  std::bitset<256 * 256> pairs_;             // the first two bytes of each form, as in the text
  std::array<unsigned, 256> starting_ = {};  // per text byte: the automata with a form starting so
  size_t longest_ = 0;
};

}  // namespace utils::redaction
