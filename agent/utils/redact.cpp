// The run's redactor (redact.h): the registry of the secrets (the values known, and the groups of
// automata that hold their forms, made into the Dictionary that searches read and swapped whole at
// each registration), and the calls that register, search, redact and forget.
#include "agent/utils/redact.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/utils/redact_forms.h"
#include "agent/utils/redact_search.h"
#include "base/error/error.h"

namespace utils {
namespace {

using redaction::Dictionary;
using redaction::FormGroup;
using redaction::SecretValue;

// How registering stays cheap.
//
// An automaton cannot take a new form without its links being computed again, which costs the
// size of everything it holds. So the secrets are kept in groups (FormGroup), each built once:
// a registration makes a group of its new values, and merges into it, from the oldest group
// that qualifies on, every group that is small (at most kSmallGroup bytes in at most
// kSmallGroupValues values) or holds no more bytes than all the groups newer than it together
// (the new values included). Afterwards every group but the newest is not small and holds more
// than all the groups newer than it together, so:
//  - the bytes of a group and of all the groups newer than it at least double from one group
//    to the next older one, and a group that is not small holds more than kSmallGroup bytes or
//    more than kSmallGroupValues values of kMinSecretBytes or more: there are at most about
//    log2(total / (kSmallGroupValues * kMinSecretBytes)) + 2 groups, and
//    a search, which reads the two automata of each group where a form may start, costs at
//    most that many times a single automaton's search;
//  - a value is built again when its group merges with newer groups that hold at least as many
//    bytes as its group (each time, the group it is in at least doubles: at most about
//    log2(total / its size) times over the run, O(size * log n) amortised for n values of one
//    size), or while its group is small (at most kSmallGroupValues times: a value of a group
//    with more values is not built again until a larger group merges it).
// A run with a few dozen passwords and tokens keeps them in one group, searched as before. A
// value already registered costs a lookup in the sets of known values and nothing else.
//
// Searches never wait for a build: a registration builds the new group and the new Dictionary
// while searches go on with the current one, then swaps the pointer; a search holds the
// Dictionary it started with until it ends, and the last one to let go of an old Dictionary
// frees it.
constexpr size_t kSmallGroup = 4096;
constexpr size_t kSmallGroupValues = 64;

// A group that is always merged into a newer one: few values of few bytes, cheap to build again.
bool Small(const FormGroup& group) {
  return group.Bytes() <= kSmallGroup && group.Values().size() <= kSmallGroupValues;
}

// Lets the sets of known values be asked with a string_view, without a copy.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using ValueSet = std::unordered_set<std::string, Hash, std::equal_to<>>;

// A value to register: its text, and whether only its Base64 forms travel.
struct Candidate {
  std::string_view text;
  bool base64_only = false;
};

class Secrets final : public QuoteFilter {
 public:
  std::vector<TextSpan> Find(std::string_view text, size_t before) const override {
    const std::shared_ptr<const Dictionary> dict = Current();
    return redaction::SearchText(*dict, text, before);
  }
  std::string_view Mark() const override { return kRedacted; }

  // Registers those of `candidates` that are long enough and not known yet, as one group.
  void Register(std::initializer_list<Candidate> candidates) {
    std::lock_guard lock(registry_mutex_);
    std::vector<SecretValue> fresh;
    for (const Candidate& c : candidates) {
      if (c.text.size() < kMinSecretBytes || Known(c)) continue;
      (c.base64_only ? base64_only_ : plain_).emplace(c.text);
      fresh.push_back({std::string(c.text), c.base64_only});
    }
    if (fresh.empty()) return;

    std::vector<std::shared_ptr<const FormGroup>> groups = current_->Groups();
    size_t newer = 0;
    for (const SecretValue& v : fresh) newer += v.text.size();
    size_t merge_from = groups.size();
    for (size_t i = groups.size(); i-- > 0;) {
      if (groups[i]->Bytes() <= newer || Small(*groups[i])) merge_from = i;
      newer += groups[i]->Bytes();
    }
    for (size_t i = merge_from; i < groups.size(); ++i) {
      const auto& values = groups[i]->Values();
      fresh.insert(fresh.end(), values.begin(), values.end());
    }
    groups.resize(merge_from);
    groups.push_back(std::make_shared<const FormGroup>(std::move(fresh)));
    Swap(std::make_shared<const Dictionary>(std::move(groups)));
  }

  void Forget() {
    std::lock_guard lock(registry_mutex_);
    ValueSet().swap(plain_);
    ValueSet().swap(base64_only_);
    Swap(std::make_shared<const Dictionary>());
  }

 private:
  bool Known(const Candidate& c) const {
    // A value registered whole has the Base64 forms too.
    return plain_.find(c.text) != plain_.end() ||
           (c.base64_only && base64_only_.find(c.text) != base64_only_.end());
  }

  std::shared_ptr<const Dictionary> Current() const {
    std::lock_guard lock(current_mutex_);
    return current_;
  }
  // Makes `next` the current Dictionary; the one it replaces is freed outside the lock (or by
  // the last search that holds it).
  void Swap(std::shared_ptr<const Dictionary> next) {
    {
      std::lock_guard lock(current_mutex_);
      current_.swap(next);
    }
    next.reset();
  }

  // Held by searches only to copy `current_`, and by a registration to swap it.
  mutable std::mutex current_mutex_;
  std::shared_ptr<const Dictionary> current_ = std::make_shared<const Dictionary>();
  // One registration at a time; guards the sets below, and `current_` against other writers.
  std::mutex registry_mutex_;
  ValueSet plain_;        // the values registered whole
  ValueSet base64_only_;  // the values registered by their Base64 forms only (Basic pairs)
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
  State().Register({{secret, false}});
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
  const std::string pair = std::string(user) + ":" + std::string(password);
  State().Register({{password, false}, {pair, true}});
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

void ForgetSecrets() { State().Forget(); }

size_t LastSearchSteps() { return redaction::LastSteps(); }

}  // namespace utils
