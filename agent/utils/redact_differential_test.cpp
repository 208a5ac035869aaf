// The redactor against a plain search: secrets on a small alphabet, written into short texts in
// random mixes of their forms, among noise that makes escapes of its own; every short text over
// two letters against short secrets and pairs of them, in one group of automata and in two; and
// secrets whose Base64 forms start with "+" and "/" (Base64url: "-" and "_").
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/utils/redact.h"
#include "agent/utils/redact_forms.h"
#include "agent/utils/redact_search.h"
#include "base/error/error.h"

namespace utils {
namespace {

std::string ReferenceBase64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t{static_cast<unsigned char>(in[i])} << 16 |
                       uint32_t{static_cast<unsigned char>(in[i + 1])} << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint32_t{static_cast<unsigned char>(in[i])} << 16;
    if (i + 1 < in.size()) v |= uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The secret's Base64 forms: whole, unpadded, and the characters of its own bits at each of the
// three alignments inside a longer encoded text.
std::vector<std::string> ReferenceBase64Forms(const std::string& secret) {
  std::vector<std::string> forms{ReferenceBase64(secret)};
  std::string bare = forms[0];
  while (!bare.empty() && bare.back() == '=') bare.pop_back();
  forms.push_back(bare);
  for (size_t shift = 0; shift < 3; ++shift) {
    const std::string encoded = ReferenceBase64(std::string(shift, '\0') + secret);
    const size_t first = (8 * shift + 5) / 6;
    const size_t last = 8 * (shift + secret.size()) / 6;
    if (last > first) forms.push_back(encoded.substr(first, last - first));
  }
  std::erase_if(forms, [](const std::string& f) { return f.size() < kMinSecretBytes; });
  return forms;
}

void ReferenceUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Every way of reading one character at `i` that the generated texts can hold: (bytes, end).
std::vector<std::pair<std::string, size_t>> ReferenceReadingsAt(const std::string& t, size_t i) {
  std::vector<std::pair<std::string, size_t>> out{{t.substr(i, 1), i + 1}};
  auto hex = [&](size_t at, size_t n) -> int64_t {
    if (at + n > t.size()) return -1;
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = t[at + k];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
      v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  auto xml = [&](size_t at, auto&& add) {
    for (auto [name, c] : {std::pair{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'},
                           {"apos;", '\''}}) {
      if (t.compare(at, std::string_view(name).size(), name) == 0) {
        add(std::string(1, c), at + std::string_view(name).size());
      }
    }
    if (at < t.size() && t[at] == '#') {
      const bool x = at + 1 < t.size() && (t[at + 1] == 'x' || t[at + 1] == 'X');
      size_t k = at + 1 + (x ? 1 : 0);
      const size_t first = k;
      uint32_t v = 0;
      while (k < t.size() && k - first < 8 &&
             (x ? std::isxdigit(static_cast<unsigned char>(t[k])) != 0
                : std::isdigit(static_cast<unsigned char>(t[k])) != 0)) {
        v = v * (x ? 16 : 10) + static_cast<uint32_t>(hex(k, 1));
        ++k;
      }
      if (k > first && k < t.size() && t[k] == ';' && v != 0 && v < 0xD800) {
        std::string s;
        ReferenceUtf8(v, s);
        add(s, k + 1);
      }
    }
  };
  auto add = [&](std::string s, size_t end) { out.push_back({std::move(s), end}); };
  switch (t[i]) {
    case '+': add(" ", i + 1); break;
    case '%':
      if (int64_t v = hex(i + 1, 2); v >= 0) add(std::string(1, static_cast<char>(v)), i + 3);
      if (t.compare(i + 1, 2, "25") == 0) {
        if (int64_t v = hex(i + 3, 2); v >= 0) add(std::string(1, static_cast<char>(v)), i + 5);
      }
      break;
    case '&':
      xml(i + 1, add);
      if (t.compare(i + 1, 4, "amp;") == 0) xml(i + 5, add);
      break;
    case '\\':
      if (i + 1 < t.size() && t[i + 1] == '/') add("/", i + 2);
      if (i + 1 < t.size() && t[i + 1] == 'u') {
        if (int64_t v = hex(i + 2, 4); v >= 0 && (v < 0xD800 || v > 0xDFFF)) {
          std::string s;
          ReferenceUtf8(static_cast<uint32_t>(v), s);
          add(s, i + 6);
        }
      }
      break;
    default: break;
  }
  return out;
}

// The plain search: every span [i, j) that reads as `form` (Base64 forms read "-" and "_" as
// "+" and "/").
void FindForm(const std::string& t, const std::string& form, bool base64,
              std::vector<TextSpan>& found) {
  auto fold = [&](char c) { return !base64 ? c : c == '-' ? '+' : c == '_' ? '/' : c; };
  std::function<void(size_t, size_t, size_t)> walk = [&](size_t begin, size_t at, size_t got) {
    if (got == form.size()) {
      found.push_back({begin, at});
      return;
    }
    if (at >= t.size()) return;
    for (const auto& [bytes, end] : ReferenceReadingsAt(t, at)) {
      if (got + bytes.size() > form.size()) continue;
      bool same = true;
      for (size_t k = 0; k < bytes.size(); ++k) same = same && fold(bytes[k]) == form[got + k];
      if (same) walk(begin, end, got + bytes.size());
    }
  };
  for (size_t i = 0; i < t.size(); ++i) walk(i, i, 0);
}

// Whether `e` is one escape that the plain search reads whole ("\u0026" before an XML reference
// read as the "&" it says).
bool ReadsWhole(const std::string& e) {
  if (e.rfind("\\u0026", 0) == 0 && e.size() > 6 && ReadsWhole("&" + e.substr(6))) return true;
  for (const auto& [bytes, end] : ReferenceReadingsAt(e, 0)) {
    if (end == e.size() && end > 1) return true;
  }
  return false;
}

// Whether the text's end `s` is the beginning of an escape cut short: some ending makes it an
// escape that goes on past `s`.
bool CutEscapeAtEnd(const std::string& s) {
  if (s.empty() || s.size() > 24) return false;
  static std::unordered_map<std::string, bool> known;
  if (auto it = known.find(s); it != known.end()) return it->second;
  bool& answer = known[s];
  if (s.rfind("\\u0026", 0) == 0 && CutEscapeAtEnd("&" + s.substr(6))) return answer = true;
  static const char* const kEndings[] = {
      "0",   "00", "000",  "0000", "/",   "u0000", ";",   "1;",   "#1;",   "lt;", "t;",
      "mp;", "p;", "amp;", "uot;", "ot;", "quot;", "os;", "pos;", "apos;", "s;",  "gt;"};
  for (const char* ending : kEndings) {
    const std::string e = s + ending;
    for (const auto& [bytes, end] : ReferenceReadingsAt(e, 0)) {
      if (end > s.size()) return answer = true;
    }
  }
  return answer = false;
}

// Whether the text's start `s` is the end of an escape cut: some beginning makes it an escape
// that begins before `s`.
bool CutEscapeAtStart(const std::string& s) {
  if (s.empty() || s.size() > 24) return false;
  static std::unordered_map<std::string, bool> known;
  if (auto it = known.find(s); it != known.end()) return it->second;
  bool& answer = known[s];
  // JSON escapes of one letter, "\\" and "\"".
  for (const char* tail : {"b", "f", "n", "r", "t", "\\", "\""}) {
    if (s == tail) return answer = true;
  }
  static const char* const kWhole[] = {
      "%00",  "%2500", "\\u0000", "\\/",    "\\u0026lt;", "&#0;",     "&#x0;",    "&#X0;",
      "&lt;", "&gt;",  "&amp;",   "&quot;", "&apos;",     "&amp;lt;", "&amp;#0;", "&amp;#x0;"};
  for (const std::string whole : kWhole) {
    for (size_t n = 1; n < whole.size(); ++n) {
      if (ReadsWhole(whole.substr(0, n) + s)) return answer = true;
    }
  }
  return answer = false;
}

// The parts at the ends of `t` that a form begins or ends with (a text cut by whoever wrote it),
// of kMinSecretBytes or more: a reading of [i, end) that begins the form, where the end is the
// text's or that of an escape cut short after which the form goes on; a reading of [begin, j)
// that ends the form, where the begin is the text's, or that of an escape cut at the start
// before which the form goes on.
void FindEnds(const std::string& t, const std::string& form, bool base64,
              std::vector<TextSpan>& found) {
  auto fold = [&](char c) { return !base64 ? c : c == '-' ? '+' : c == '_' ? '/' : c; };
  std::vector<std::vector<std::pair<std::string, size_t>>> readings;
  for (size_t at = 0; at < t.size(); ++at) readings.push_back(ReferenceReadingsAt(t, at));
  // Reads `form` from `from` on, from text byte `at` with `got` bytes read; calls done(at, got)
  // at each step.
  auto walk = [&](auto&& self, size_t from, size_t at, size_t got, auto&& done) -> void {
    done(at, got);
    if (got == form.size() - from || at >= t.size()) return;
    for (const auto& [bytes, end] : readings[at]) {
      if (from + got + bytes.size() > form.size()) continue;
      bool same = true;
      for (size_t k = 0; k < bytes.size(); ++k) {
        same = same && fold(bytes[k]) == form[from + got + k];
      }
      if (same) self(self, from, end, got + bytes.size(), done);
    }
  };
  for (size_t i = 0; i < t.size(); ++i) {
    walk(walk, 0, i, 0, [&](size_t at, size_t got) {
      if (got < kMinSecretBytes) return;
      if (at == t.size()) found.push_back({i, at});
      if (at < t.size() && t.size() - at <= 24 && got < form.size() &&
          CutEscapeAtEnd(t.substr(at))) {
        found.push_back({i, at});
      }
    });
  }
  for (size_t begin = 0; begin < t.size() && begin < 24; ++begin) {
    // No escape holds any other byte.
    if (begin > 0 &&
        std::string_view("0123456789abcdefABCDEFxXu;#&%\\/\"bfnrtlgqosmp").find(t[begin - 1]) ==
            std::string_view::npos) {
      break;
    }
    if (begin > 0 && !CutEscapeAtStart(t.substr(0, begin))) continue;
    for (size_t from = begin > 0 ? 1 : 0; from + kMinSecretBytes <= form.size(); ++from) {
      walk(walk, from, begin, 0, [&](size_t at, size_t got) {
        if (got == form.size() - from) found.push_back({begin, at});
      });
    }
  }
}

// Sorts and merges the parts found (overlapping or touching parts become one).
void Merge(std::vector<TextSpan>& found) {
  std::sort(found.begin(), found.end(),
            [](const TextSpan& a, const TextSpan& b) { return a.begin < b.begin; });
  size_t kept = 0;
  for (const TextSpan& s : found) {
    if (kept > 0 && s.begin <= found[kept - 1].end) {
      found[kept - 1].end = std::max(found[kept - 1].end, s.end);
    } else {
      found[kept++] = s;
    }
  }
  found.resize(kept);
}

// Every part of `t` that says `secret` in one of its forms, and the parts at its ends that say
// the beginning or the end of one, unmerged.
std::vector<TextSpan> PlainParts(const std::string& t, const std::string& secret) {
  std::vector<TextSpan> found;
  FindForm(t, secret, false, found);
  FindEnds(t, secret, false, found);
  for (const auto& f : ReferenceBase64Forms(secret)) {
    FindForm(t, f, true, found);
    FindEnds(t, f, true, found);
  }
  return found;
}

std::string Hidden(const std::string& t, const std::vector<TextSpan>& merged) {
  std::string out;
  size_t from = 0;
  for (const auto& s : merged) {
    out += t.substr(from, s.begin - from);
    out += kRedacted;
    from = s.end;
  }
  return out + t.substr(from);
}

std::string PlainRedact(const std::string& t, const std::vector<std::string>& secrets) {
  std::vector<TextSpan> found;
  for (const auto& s : secrets) {
    const std::vector<TextSpan> parts = PlainParts(t, s);
    found.insert(found.end(), parts.begin(), parts.end());
  }
  Merge(found);
  return Hidden(t, found);
}

// One character of a secret in a random one of its forms.
std::string Encode(std::mt19937& rng, const std::string& ch) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto percent = [&](unsigned char b, bool twice) {
    std::string s = twice ? "%25" : "%";
    s += kHex[b >> 4];
    s += kHex[b & 15];
    if (pick(2)) std::transform(s.begin(), s.end(), s.begin(), [](char c) { return std::tolower(c); });
    return s;
  };
  uint32_t cp = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 2) cp = (cp & 0x1F) << 6 | (static_cast<unsigned char>(ch[1]) & 0x3F);
  switch (pick(8)) {
    case 0:
    case 1: return ch;
    case 2: {
      std::string s;
      for (unsigned char b : ch) s += percent(b, pick(3) == 0);
      return s;
    }
    case 3: {
      char buf[8];
      std::snprintf(buf, sizeof buf, pick(2) ? "\\u%04x" : "\\u%04X", cp);
      return buf;
    }
    case 4: return "&#" + std::to_string(cp) + ";";
    case 5: {
      char buf[12];
      std::snprintf(buf, sizeof buf, "&#x%X;", cp);
      return buf;
    }
    default:
      if (ch == " ") return "+";
      if (ch == "/") return "\\/";
      if (ch == "&") return pick(2) ? "&amp;" : "\\u0026";
      if (ch == "<") return "&lt;";
      return ch;
  }
}

// Generated secrets and texts, every form: the redactor hides exactly what the plain search
// finds. Some cases also know long secrets that the texts never hold, so that the short ones are
// kept in several groups of automata that the search reads together.
TEST(RedactDifferentialTest, SameAsAPlainSearch) {
  std::mt19937 rng(20240517);
  const std::vector<std::string> alphabet = {"a", "b", "/", "+", "&", "<", "%", " ", "\xC3\xA9"};
  const std::string noise = "ab%+&25c";
  auto pick = [&](size_t n) { return rng() % n; };
  for (int round = 0; round < 1500; ++round) {
    ForgetSecrets();
    std::vector<std::string> secrets;
    const size_t count = 1 + pick(3);
    for (size_t k = 0; k < count; ++k) {
      std::string s;
      const size_t length = kMinSecretBytes + pick(4);
      while (s.size() < length) s += alphabet[pick(alphabet.size())];
      secrets.push_back(s);
    }
    const bool groups = round % 4 == 0;
    for (size_t k = 0; k < secrets.size(); ++k) {
      AddSecret(secrets[k]);
      if (groups && k == 0) {
        std::string filler;
        while (filler.size() < 5000) filler += alphabet[pick(4)];
        AddSecret(filler + "#");
      }
    }
    std::string text;
    const size_t parts = 1 + pick(4);
    for (size_t k = 0; k < parts; ++k) {
      for (size_t n = pick(4); n > 0; --n) text += noise[pick(noise.size())];
      const std::string& s = secrets[pick(secrets.size())];
      if (pick(5) == 0) {
        // Base64 or Base64url, whole or inside a longer encoded text.
        std::string b = ReferenceBase64(std::string(pick(3), 'x') + s + std::string(pick(3), 'y'));
        if (pick(2)) std::replace(b.begin(), b.end(), '+', '-');
        if (pick(2)) std::replace(b.begin(), b.end(), '/', '_');
        text += b;
        continue;
      }
      // The secret, perhaps cut short, its characters in mixed forms.
      std::vector<std::string> chars;
      for (size_t at = 0; at < s.size(); at += (static_cast<unsigned char>(s[at]) >= 0xC0 ? 2 : 1)) {
        chars.push_back(s.substr(at, static_cast<unsigned char>(s[at]) >= 0xC0 ? 2 : 1));
      }
      if (pick(4) == 0) chars.pop_back();
      for (const auto& c : chars) text += Encode(rng, c);
    }
    ASSERT_EQ(Redact(text), PlainRedact(text, secrets))
        << "round " << round << ", text \"" << text << "\", secrets: " << [&] {
             std::string all;
             for (const auto& s : secrets) all += "\"" + s + "\" ";
             return all;
           }();
  }
  ForgetSecrets();
}

// Every string of `min` to `max` letters of `alphabet`, shortest first.
std::vector<std::string> AllStrings(std::string_view alphabet, size_t min, size_t max) {
  std::vector<std::string> out;
  std::vector<std::string> level = {""};
  for (size_t n = 0; n <= max; ++n) {
    if (n >= min) out.insert(out.end(), level.begin(), level.end());
    std::vector<std::string> longer;
    for (const auto& s : level) {
      for (char c : alphabet) longer.push_back(s + c);
    }
    level = std::move(longer);
  }
  return out;
}

// One group of automata holding `secrets`, as a registration builds it.
std::shared_ptr<const redaction::FormGroup> Group(const std::vector<std::string>& secrets) {
  std::vector<redaction::SecretValue> values;
  for (const auto& s : secrets) values.push_back({s, false});
  return std::make_shared<const redaction::FormGroup>(std::move(values));
}

// `text` as the search over `dict` hides it.
std::string Search(const redaction::Dictionary& dict, const std::string& text) {
  return Hidden(text, redaction::SearchText(dict, text, text.size()));
}

// Every text of 4 to 7 letters over "ab" against every secret of 4 to 6 letters alone, and every
// pair of them of which one has 4 letters (the shortest a secret may be), in one group and, when
// the other has at most 5, in two groups: secrets that end inside one another, start inside one
// another or overlap, found on the quick path or across groups, and texts that take failure
// links several levels back. The search must hide what the plain search finds.
TEST(RedactDifferentialTest, EveryShortTextOverTwoLetters) {
  const std::vector<std::string> secrets = AllStrings("ab", kMinSecretBytes, 6);
  const std::vector<std::string> texts = AllStrings("ab", kMinSecretBytes, 7);
  // The plain search's parts, once for each secret and text.
  std::vector<std::vector<std::vector<TextSpan>>> parts(secrets.size());
  std::vector<std::shared_ptr<const redaction::FormGroup>> alone;
  for (size_t i = 0; i < secrets.size(); ++i) {
    for (const auto& t : texts) parts[i].push_back(PlainParts(t, secrets[i]));
    alone.push_back(Group({secrets[i]}));
  }
  size_t failures = 0;
  std::vector<TextSpan> want;
  // Secret i, or secrets i and j, in each of `dicts`.
  auto check = [&](std::initializer_list<std::pair<redaction::Dictionary, const char*>> dicts,
                   size_t i, size_t j) {
    for (size_t t = 0; t < texts.size() && failures < 5; ++t) {
      want.assign(parts[i][t].begin(), parts[i][t].end());
      if (j != i) want.insert(want.end(), parts[j][t].begin(), parts[j][t].end());
      Merge(want);
      for (const auto& [dict, how] : dicts) {
        const std::vector<TextSpan> got = redaction::SearchText(dict, texts[t], texts[t].size());
        if (std::equal(got.begin(), got.end(), want.begin(), want.end(),
                       [](const TextSpan& a, const TextSpan& b) {
                         return a.begin == b.begin && a.end == b.end;
                       })) {
          continue;
        }
        ++failures;
        ADD_FAILURE() << "text \"" << texts[t] << "\", secrets \"" << secrets[i] << "\" \""
                      << secrets[j] << "\" " << how << ": got \"" << Hidden(texts[t], got)
                      << "\", want \"" << Hidden(texts[t], want) << "\"";
      }
    }
  };
  for (size_t i = 0; i < secrets.size() && failures == 0; ++i) {
    check({{redaction::Dictionary({alone[i]}), "alone"}}, i, i);
    if (secrets[i].size() != kMinSecretBytes) continue;
    for (size_t j = i + 1; j < secrets.size(); ++j) {
      if (secrets[j].size() > kMinSecretBytes + 1) {
        check({{redaction::Dictionary({Group({secrets[i], secrets[j]})}), "in one group"}}, i, j);
      } else {
        check({{redaction::Dictionary({Group({secrets[i], secrets[j]})}), "in one group"},
               {redaction::Dictionary({alone[i], alone[j]}), "in two groups"}},
              i, j);
      }
    }
  }
}

// Secrets of bytes whose Base64 forms start with "+" or "/" at each alignment (0xFB: "+" at the
// first; 0xBE: "+" at the third; 0xFF: "/" at the first and third, and at the second "+" before
// 0xBE and "/" before 0xFF or 0xFB), encoded whole or inside longer encoded texts, in Base64,
// Base64url or the two mixed, at the start of a text, after a blank and after other encoded text.
TEST(RedactDifferentialTest, Base64FormsStartingWithPlusSlashDashUnderscore) {
  const std::vector<std::string> secrets = AllStrings("\xFB\xFF\xBE", kMinSecretBytes, 4);
  const std::string leads[] = {"", "k ", "YWJj"};
  for (const auto& secret : secrets) {
    const redaction::Dictionary dict({Group({secret})});
    for (size_t shift = 0; shift < 3; ++shift) {
      for (size_t tail = 0; tail < 3; ++tail) {
        const std::string encoded =
            ReferenceBase64(std::string(shift, 'x') + secret + std::string(tail, '\xBE'));
        for (int url = 0; url < 3; ++url) {
          // 0: Base64; 1: Base64url; 2: the two alphabets taken in turn.
          std::string b = encoded;
          for (size_t k = 0; k < b.size(); ++k) {
            if (url == 0 || (url == 2 && k % 2 == 0)) continue;
            if (b[k] == '+') b[k] = '-';
            if (b[k] == '/') b[k] = '_';
          }
          for (const auto& lead : leads) {
            const std::string text = lead + b + " end";
            ASSERT_EQ(Search(dict, text), PlainRedact(text, {secret})) << text;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace utils
