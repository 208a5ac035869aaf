/*
 * Looks for secrets in the texts a harness run left behind and supplies the odd credentials,
 * header values and extra connection that such tests need. Leaks first turns each secret into the
 * forms to search for, then takes the texts from Harness::Places, expands each one through
 * Readings and does a plain substring search of each form in each reading. The escape decoders
 * make one pass from left to right and copy whatever they can't decode, so malformed text is still
 * searched. Nothing here keeps state between calls.
 */
#include "testsupport/importer/hostile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/strings/strings.h"

namespace importertest {
namespace {

// The size is the padded length, so 4 bytes give 4 * ((4 + 2) / 3) = 8 characters. EVP_EncodeBlock
// also writes a closing NUL, which lands on the string's own terminator.
std::string Base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Values run from 0 to 15, with -1 for any other character; UndoXml also uses it for decimal
// digits by refusing values above 9.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the `n` hex digits at `at` of `text`, or -1.
long Hex(std::string_view text, size_t at, size_t n) {
  // An escape cut off at the end of the text gives -1 here, before any character past the end is
  // read.
  if (at + n > text.size()) return -1;
  long v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = HexDigit(text[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// `text` with its JSON string escapes undone; what is no escape stays.
std::string UndoJson(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is copied as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char e = text[i + 1];
    // The two tables run in parallel: the position of the escape letter in the first picks the
    // character in the second.
    const std::string_view simple = "\"\\/bfnrt";
    const std::string_view means = "\"\\/\b\f\n\r\t";
    if (size_t k = simple.find(e); k != std::string_view::npos) {
      out += means[k];
      ++i;
    } else if (long u = e == 'u' ? Hex(text, i + 2, 4) : -1; u >= 0) {
      unsigned long cp = static_cast<unsigned long>(u);
      size_t used = 6;
      if (u >= 0xD800 && u <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
        long low = Hex(text, i + 8, 4);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned long>(low) - 0xDC00);
          used = 12;
        }
      }
      utils::AppendUtf8(out, static_cast<char32_t>(cp));
      // One less than the escape's length, since the loop's own ++i adds the last step.
      i += used - 1;
    } else {
      out += text[i];
    }
  }
  return out;
}

// `text` with its percent escapes (either case) undone and "+" read as a blank.
std::string UndoPercent(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (long v = text[i] == '%' ? Hex(text, i + 1, 2) : -1; v >= 0) {
      // Each escape yields one raw byte, so the UTF-8 pair %C3%A9 comes out as the two bytes of
      // one letter. A "%" without two hex digits stays.
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// `text` with its XML character references undone.
std::string UndoXml(std::string_view text) {
  static const std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool done = false;
    for (const auto& [name, c] : kNamed) {
      if (text.substr(i, name.size()) == name) {
        out += c;
        i += name.size() - 1;
        done = true;
        break;
      }
    }
    if (done) continue;
    if (text.substr(i, 2) == "&#") {
      const bool hex = i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X');
      size_t at = i + (hex ? 3 : 2);
      unsigned long v = 0;
      size_t digits = 0;
      // Reading stops after ten digits; a longer reference then has a digit where ";" is expected
      // and stays as text. Both &#233; and &#xE9; give 233.
      for (; at < text.size() && digits < 10; ++at, ++digits) {
        int d = HexDigit(text[at]);
        if (d < 0 || (!hex && d > 9)) break;
        v = v * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      }
      if (digits > 0 && at < text.size() && text[at] == ';' && v > 0 && v <= 0x10FFFF) {
        utils::AppendUtf8(out, static_cast<char32_t>(v));
        i = at;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// What `text` reads as: itself, and with escapes of one kind undone, then of one more kind; each
// named by the kinds undone ("" for the text itself).
std::vector<std::pair<std::string, std::string>> Readings(const std::string& text) {
  using Undo = std::string (*)(std::string_view);
  static const std::pair<const char*, Undo> kUndos[] = {
      {"JSON", UndoJson}, {"percent", UndoPercent}, {"XML", UndoXml}};
  std::vector<std::pair<std::string, std::string>> all = {{"", text}};
  // A reading equal to an earlier one is dropped, so text without escapes is searched once. The
  // arguments are taken by value, so they are complete before the vector grows and moves its
  // elements.
  auto add = [&all](std::string name, std::string read) {
    for (const auto& r : all) {
      if (r.second == read) return;
    }
    all.emplace_back(std::move(name), std::move(read));
  };
  for (const auto& [name, undo] : kUndos) add(name, undo(text));
  const size_t once = all.size();
  for (size_t i = 1; i < once; ++i) {
    for (const auto& [name, undo] : kUndos) {
      add(all[i].first + ", " + name, undo(all[i].second));
    }
  }
  return all;
}

}  // namespace

std::vector<std::string> Leaks(const Harness& h, const Outcome& out,
                               const std::vector<std::string>& secrets) {
  std::vector<std::string> leaks;
  std::vector<std::vector<std::string>> forms;
  for (size_t i = 0; i < secrets.size(); ++i) {
    // An empty string is found in every text, so it fails the test instead of being searched. The
    // empty entry keeps forms[i] in step with secrets[i], and any_of over it is false.
    if (secrets[i].empty()) {
      ADD_FAILURE() << "secret #" << i << " is empty: nothing to look for";
      forms.emplace_back();
      continue;
    }
    std::string base64 = Base64(secrets[i]);
    // Base64url without padding is a prefix of the padded spelling, so this one form finds both.
    std::string url = base64;
    while (!url.empty() && url.back() == '=') url.pop_back();
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    forms.push_back({secrets[i], base64, url});
  }
  for (const auto& [place, text] : h.Places(out)) {
    // One secret in one place can give several entries, one for each differing reading that holds
    // it.
    for (const auto& [undone, read] : Readings(text)) {
      for (size_t i = 0; i < secrets.size(); ++i) {
        const bool found = std::any_of(forms[i].begin(), forms[i].end(), [&](const auto& f) {
          return read.find(f) != std::string::npos;
        });
        if (!found) continue;
        std::string leak = "secret #" + std::to_string(i) + " in " + place;
        if (!undone.empty()) leak += " (" + undone + ")";
        if (std::find(leaks.begin(), leaks.end(), leak) == leaks.end()) leaks.push_back(leak);
      }
    }
  }
  return leaks;
}

// The tail ends in U+00E9 and U+1D49C as UTF-8 bytes; the second needs a surrogate pair when JSON
// escapes it.
std::string HostileCredential(std::string_view tag) {
  return std::string(tag) + "/k+y=&<\xC3\xA9\xF0\x9D\x92\x9C";
}

int ReportCount(const Outcome& out) {
  int reports = 0;
  for (const auto& r : out.hub) reports += r.call == hub::Call::kLogs ? 1 : 0;
  return reports;
}

// For "a" and "b" the text "a:b" is encoded to "YTpi".
std::string BasicValue(std::string_view user, std::string_view password) {
  return Base64(std::string(user) + ":" + std::string(password));
}

// Tool and version are copied from the first connection, so the same registry entry serves both.
// On failure the test is marked failed but goes on with a default-constructed record.
repositories::ToolSetting AddConnection(const Harness& h, const std::string& name,
                                        const std::string& connection_id) {
  const auto& first = h.Connection();
  auto id = repositories::AddToolSetting(name, first.TenantId, first.AgentId, connection_id,
                                         first.Tool, first.Version, "{}");
  if (!id) {
    ADD_FAILURE() << "the second connection could not be stored: " << id.error().Text();
    return {};
  }
  auto stored = repositories::GetToolSettingsById(*id);
  if (!stored) {
    ADD_FAILURE() << "the second connection could not be read: " << stored.error().Text();
    return {};
  }
  return *stored;
}

}  // namespace importertest
