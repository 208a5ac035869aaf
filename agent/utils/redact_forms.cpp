#include "agent/utils/redact_forms.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "agent/utils/redact.h"
#include "agent/utils/redact_escapes.h"

namespace utils::redaction {

std::string Base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::vector<std::string> Base64Forms(std::string_view value) {
  std::vector<std::string> forms;
  auto add = [&](std::string form) {
    if (form.size() >= kMinSecretBytes) forms.push_back(std::move(form));
  };
  const std::string whole = Base64(value);
  std::string bare = whole;
  while (!bare.empty() && bare.back() == '=') bare.pop_back();
  add(whole);
  add(bare);
  for (size_t shift = 0; shift < 3; ++shift) {
    // `shift` bytes before the value: its first character of its own is the one whose 6 bits
    // start at or after bit 8 * shift; its last is the last whose bits end at or before its end.
    std::string shifted(shift, '\0');
    shifted.append(value);
    const std::string encoded = Base64(shifted);
    const size_t first = (8 * shift + 5) / 6;
    const size_t last = 8 * (shift + value.size()) / 6;
    if (last <= first) continue;
    add(encoded.substr(first, last - first));
  }
  return forms;
}

FormGroup::FormGroup(std::vector<SecretValue> values) : values_(std::move(values)) {
  // About 8 bits for each four bytes held (of the value and its forms, some 8 times its size):
  // a few false answers in a hundred, and memory linear in the forms.
  size_t bytes_estimate = 0;
  for (const SecretValue& v : values_) bytes_estimate += v.text.size() + 3;
  const size_t grams = 8 * bytes_estimate;
  size_t words = 8;
  while (words * 64 < 8 * grams) words *= 2;
  grams_.assign(words, 0);
  // Room for the nodes of the forms (Build gives back what they do not take): the value, and
  // its Base64 forms, some 4/3 of its size each, five of them.
  size_t plain_bytes = 0;
  for (const SecretValue& v : values_) plain_bytes += v.base64_only ? 0 : v.text.size();
  const size_t base64_bytes = 7 * bytes_estimate;
  plain_.Reserve(plain_bytes);
  plain_backwards_.Reserve(plain_bytes);
  base64_.Reserve(base64_bytes);
  base64_backwards_.Reserve(base64_bytes);
  for (size_t i = 0; i < values_.size(); ++i) {
    const SecretValue& v = values_[i];
    bytes_ += v.text.size();
    if (!v.base64_only && v.text.size() >= kMinSecretBytes) {
      plain_.Add(v.text);
      plain_backwards_.Add(std::string(v.text.rbegin(), v.text.rend()));
      Hold(v.text);
      longest_ = std::max(longest_, v.text.size());
    }
    for (const std::string& form : Base64Forms(v.text)) {
      base64_.Add(form);
      base64_backwards_.Add(std::string(form.rbegin(), form.rend()));
      Hold(form);
      longest_ = std::max(longest_, form.size());
    }
  }
  plain_.Build();
  base64_.Build();
  plain_backwards_.Build();
  base64_backwards_.Build();
}

void FormGroup::Hold(std::string_view form) {
  const size_t mask = grams_.size() * 64 - 1;
  for (size_t i = 0; i + 4 <= form.size(); ++i) {
    const uint64_t h =
        Quad(reinterpret_cast<const unsigned char*>(form.data() + i)) * 0x9E3779B97F4A7C15u;
    const size_t a = (h >> 20) & mask;
    const size_t b = (h >> 42) & mask;
    grams_[a / 64] |= uint64_t{1} << (a % 64);
    grams_[b / 64] |= uint64_t{1} << (b % 64);
  }
}

bool Dictionary::MayBeginInside(std::string_view text) const {
  // The bytes that escapes are written with: an escape cut at the start leaves some of them.
  static constexpr std::array<bool, 256> kInEscapes = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("0123456789abcdefABCDEFxXu;#&%\\/\"bfnrtlgqosmp")) {
      t[c] = true;
    }
    return t;
  }();
  // A part of four bytes or more that begins at k (at the start, or after an escape cut there:
  // k < kMaxEscape, and the bytes before k are such bytes) begins with the four bytes at k,
  // unless an escape starts among them.
  const size_t last = std::min(text.size(), kMaxEscape);
  for (size_t k = 0; k < last; ++k) {
    if (k > 0 && !kInEscapes[static_cast<unsigned char>(text[k - 1])]) return false;
    if (k + 4 > text.size()) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(text.data() + k);
    if (StartsEscape(b[0]) || StartsEscape(b[1]) || StartsEscape(b[2]) || StartsEscape(b[3])) {
      return true;
    }
    const unsigned char folded[4] = {FoldBase64(b[0]), FoldBase64(b[1]), FoldBase64(b[2]),
                                     FoldBase64(b[3])};
    for (const auto& g : groups_) {
      if (g->MayHold(Quad(b)) || g->MayHold(Quad(folded))) return true;
    }
  }
  return false;
}

Dictionary::Dictionary(std::vector<std::shared_ptr<const FormGroup>> groups)
    : Dictionary(std::move(groups), false) {
  if (!Empty()) backwards_ = std::shared_ptr<const Dictionary>(new Dictionary(groups_, true));
}

Dictionary::Dictionary(std::vector<std::shared_ptr<const FormGroup>> groups, bool backwards)
    : groups_(std::move(groups)) {
  for (const auto& g : groups_) {
    const Automaton& plain = backwards ? g->PlainBackwards() : g->Plain();
    const Automaton& base64 = backwards ? g->Base64Backwards() : g->Base64();
    if (!plain.Empty()) automata_.push_back({&plain, false});
    if (!base64.Empty()) automata_.push_back({&base64, true});
    longest_ = std::max(longest_, g->Longest());
  }
  for (const Part& part : automata_) {
    for (unsigned b = 0; b < 256; ++b) {
      const auto c = static_cast<unsigned char>(b);
      if (part.automaton->Root(part.base64 ? FoldBase64(c) : c) != 0) ++starting_[b];
    }
    if (!part.base64) {
      part.automaton->EachStart([&](unsigned char a, unsigned char b) { pairs_.set(a << 8 | b); });
      continue;
    }
    // The text's bytes that the Base64 automaton reads as `b`.
    auto unfolded = [](unsigned char b) -> std::pair<unsigned char, unsigned char> {
      if (b == '+') return {'+', '-'};
      if (b == '/') return {'/', '_'};
      return {b, b};
    };
    part.automaton->EachStart([&](unsigned char a, unsigned char b) {
      const auto [a1, a2] = unfolded(a);
      const auto [b1, b2] = unfolded(b);
      for (unsigned char x : {a1, a2}) {
        for (unsigned char y : {b1, b2}) pairs_.set(size_t{x} << 8 | y);
      }
    });
  }
}

}  // namespace utils::redaction
