#include "agent/utils/redact_forms.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "agent/utils/redact.h"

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
  for (const SecretValue& v : values_) {
    bytes_ += v.text.size();
    if (!v.base64_only && v.text.size() >= kMinSecretBytes) {
      plain_.Add(v.text);
      plain_backwards_.Add(std::string(v.text.rbegin(), v.text.rend()));
      longest_ = std::max(longest_, v.text.size());
    }
    for (const std::string& form : Base64Forms(v.text)) {
      base64_.Add(form);
      base64_backwards_.Add(std::string(form.rbegin(), form.rend()));
      longest_ = std::max(longest_, form.size());
    }
  }
  plain_.Build();
  base64_.Build();
  plain_backwards_.Build();
  base64_backwards_.Build();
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
