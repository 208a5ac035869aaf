#include "agent/utils/redact.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "base/httpclient/encoding.h"
#include "base/json/json.h"

namespace utils {
namespace {

struct Secrets {
  std::shared_mutex mutex;
  std::unordered_set<std::string> known;
  std::vector<std::string> forms;  // longest first
};

Secrets& State() {
  static Secrets* state = new Secrets();  // used until the process ends, also from exit paths
  return *state;
}

std::string Base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string JsonEscaped(std::string_view text) {
  std::string quoted;
  json::AppendQuoted(quoted, text);
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string();
}

void AddForm(Secrets& s, std::string form) {
  if (form.size() < kMinSecretBytes) return;
  if (!s.known.insert(form).second) return;
  auto at = std::lower_bound(s.forms.begin(), s.forms.end(), form,
                             [](const std::string& a, const std::string& b) {
                               return a.size() > b.size();
                             });
  s.forms.insert(at, std::move(form));
}

void AddAllForms(Secrets& s, std::string_view secret) {
  AddForm(s, std::string(secret));
  AddForm(s, JsonEscaped(secret));
  // An echo of a JSON body quoted again as a JSON debug value.
  AddForm(s, JsonEscaped(JsonEscaped(secret)));
  AddForm(s, httpclient::QueryEscape(secret));
  AddForm(s, httpclient::EscapePathSegment(secret));
  AddForm(s, Base64(secret));
}

}  // namespace

void AddSecret(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) return;
  Secrets& s = State();
  std::unique_lock lock(s.mutex);
  AddAllForms(s, secret);
}

void AddBasicSecret(std::string_view user, std::string_view password) {
  Secrets& s = State();
  std::unique_lock lock(s.mutex);
  if (password.size() >= kMinSecretBytes) AddAllForms(s, password);
  std::string pair = std::string(user) + ":" + std::string(password);
  if (pair.size() >= kMinSecretBytes) AddForm(s, Base64(pair));
}

std::string Redact(std::string_view text) {
  Secrets& s = State();
  std::shared_lock lock(s.mutex);
  std::string out(text);
  for (const auto& form : s.forms) {
    if (out.size() < form.size()) continue;
    size_t at = out.find(form);
    if (at == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    size_t from = 0;
    for (; at != std::string::npos; at = out.find(form, from)) {
      next.append(out, from, at - from);
      next += kRedacted;
      from = at + form.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

void ForgetSecrets() {
  Secrets& s = State();
  std::unique_lock lock(s.mutex);
  s.known.clear();
  s.forms.clear();
}

}  // namespace utils
