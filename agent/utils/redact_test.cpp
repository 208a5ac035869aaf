#include "agent/utils/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/utils/logs.h"
#include "agent/variables/variables.h"
#include "base/error/error.h"
#include "testsupport/temp/temp.h"

namespace utils {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string PlainBase64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      v = v << 8 | (i + k < in.size() ? static_cast<unsigned char>(in[i + k]) : 0u);
    }
    const size_t chars = std::min<size_t>(4, (in.size() - i) * 8 / 6 + 1);
    for (size_t k = 0; k < 4; ++k) out += k < chars ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

class RedactTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetSecrets(); }
  void TearDown() override { ForgetSecrets(); }
};

// A secret is found in each form a request carries it in.
TEST_F(RedactTest, EveryFormOfASecret) {
  AddSecret("p@ss word/\"x\"&<y>");
  AddBasicSecret("backup-admin", "hunter22");
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"password=p@ss word/\"x\"&<y> end", "password=[redacted] end"},
      // JSON-escaped, as our writer and most products write it.
      {R"({"password":"p@ss word/\"x\"\u0026\u003cy\u003e"})", R"({"password":"[redacted]"})"},
      // An echoed JSON body quoted again as a JSON text.
      {R"("{\"password\":\"p@ss word/\\\"x\\\"\\u0026\\u003cy\\u003e\"}")",
       R"("{\"password\":\"[redacted]\"}")"},
      // Form-encoded (blank as "+") and percent-encoded (blank as "%20").
      {"password=p%40ss+word%2F%22x%22%26%3Cy%3E&a=1", "password=[redacted]&a=1"},
      {"/login/p%40ss%20word%2F%22x%22%26%3Cy%3E", "/login/[redacted]"},
      // Base64 of the secret alone, and the Basic value of the pair.
      {"pw=cEBzcyB3b3JkLyJ4IiY8eT4=", "pw=[redacted]"},
      {"Authorization: Basic YmFja3VwLWFkbWluOmh1bnRlcjIy\r\n", "Authorization: Basic [redacted]\r\n"},
      {"hunter22 hunter22", "[redacted] [redacted]"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.text), c.want) << c.text;
}

// Every form of every secret is found in the text as it came, the parts found are merged, and
// only then replaced; a quote is redacted before it is cut.
TEST_F(RedactTest, FormsFoundBeforeAnythingIsReplaced) {
  // "/", "+", "=", "&", "<", ">", a letter past ASCII and one past the first plane (U+1D49C).
  const std::string secret = "k/y+z=&<\xC3\xA9\xF0\x9D\x92\x9C>~";
  AddSecret(secret);
  AddSecret("p@ss word/\"x\"&<y>");
  AddSecret("don't-tell");
  AddSecret("overlap-one-two");
  AddSecret("one-two-three");
  AddBasicSecret("backup-admin", "hunter22");
  const std::string a(4090, 'a');
  const std::string json = R"(k\/y+z=\u0026\u003c\u00e9\ud835\udc9c\u003e~)";
  struct Case {
    std::string text;
    std::string want;
    bool quote = false;  // CutQuote, not Redact
  };
  const Case cases[] = {
      {"a " + secret + " b", "a [redacted] b"},
      // JSON: "/" as "\/", "\u" escapes in either case, UTF-16 pairs, mixed per character,
      // escaped twice.
      {R"({"t":"k\/y+z=&<)" "\xC3\xA9\xF0\x9D\x92\x9C" R"(>~"})", R"({"t":"[redacted]"})"},
      {R"({"t":")" + json + R"("})", R"({"t":"[redacted]"})"},
      {R"(\u006B\u002F\u0079\u002B\u007A\u003D\u0026\u003C\u00E9\uD835\uDC9C\u003E\u007E.)",
       "[redacted]."},
      {R"(k/y\u002bz=&\u003C\u00E9)" "\xF0\x9D\x92\x9C" R"(>~)", "[redacted]"},
      {R"("{\"t\":\"k\\/y+z=\\u0026\\u003c\\u00e9\\ud835\\udc9c\\u003e~\"}")",
       R"("{\"t\":\"[redacted]\"}")"},
      // Percent-encoded: lower-case hex, characters that need none, mixed, encoded twice.
      {"t=%6b%2f%79%2b%7a%3d%26%3c%c3%a9%f0%9d%92%9c%3e%7e&u=1", "t=[redacted]&u=1"},
      {"t=k%2Fy%2bz%3D%26%3c%C3%A9\xF0\x9D\x92\x9C%3e~", "t=[redacted]"},
      {"t=k%252Fy%252Bz%253D%2526%253C%25C3%25A9%25F0%259D%2592%259C%253E%7E", "t=[redacted]"},
      {"password=p@ss+word%2F%22x%22%26%3Cy%3E", "password=[redacted]"},
      // XML character references, named and numeric, also with the "&" JSON-escaped.
      {"<t>k/y+z=&amp;&lt;\xC3\xA9&#x1D49C;&gt;~</t>", "<t>[redacted]</t>"},
      {"<t>&#107;&#x2f;y&#43;z&#61;&#38;&#X3c;&#233;&#119964;&#62;&#0126;</t>",
       "<t>[redacted]</t>"},
      {R"(k/y+z=\u0026amp;\u0026lt;)" "\xC3\xA9\xF0\x9D\x92\x9C" R"(\u0026gt;~)",
       "[redacted]"},
      {"p@ss word/&quot;x&quot;&amp;&lt;y&gt; don&apos;t-tell don&#39;t-tell",
       "[redacted] [redacted] [redacted]"},
      // Base64 and Base64url, whole and inside longer encoded texts at the three alignments:
      // the characters made of the secret's bits alone are replaced.
      {"b=ay95K3o9JjzDqfCdkpw+fg==;u=ay95K3o9JjzDqfCdkpw-fg", "b=[redacted];u=[redacted]"},
      {"YWJjay95K3o9JjzDqfCdkpw+fno= YWJjay95K3o9JjzDqfCdkpw-fno",
       "YWJj[redacted]no= YWJj[redacted]no"},
      {"eGsveSt6PSY8w6nwnZKcPn55eg==", "eG[redacted]55eg=="},
      {"eHlrL3krej0mPMOp8J2SnD5+eg== eHlrL3krej0mPMOp8J2SnD5-eg",
       "eHl[redacted]eg== eHl[redacted]eg"},
      {"Authorization: Basic YmFja3VwLWFkbWluOmh1bnRlcjIy\r\n",
       "Authorization: Basic [redacted]\r\n"},
      // Two secrets that overlap or touch leave nothing of either.
      {"[overlap-one-two-three]", "[[redacted]]"},
      {"overlap-one-twodon't-tell", "[redacted]"},
      {R"(overlap-one-two\u002dthree)", "[redacted]"},
      // At the start and at the end of the text.
      {secret + " and " + json, "[redacted] and [redacted]"},
      // A quote is redacted before it is cut: a secret across the cut is replaced whole, and the
      // size named is that of the text as it came.
      {a + json + "tail",
       a + "[redacted]... (" + std::to_string(a.size() + json.size() + 4) + " bytes)", true},
      {a + "xyzuvw" + secret,
       a + "xyzuvw... (" + std::to_string(a.size() + 6 + secret.size()) + " bytes)", true},
      {"q " + json, "q [redacted]", true},
      // Nothing that is not a whole secret, away from the text's ends.
      {"k/y+z=&<\xC3\xA9\xF0\x9D\x92\x9C> \\u003c %2F &amp; hunter2.",
       "k/y+z=&<\xC3\xA9\xF0\x9D\x92\x9C> \\u003c %2F &amp; hunter2."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.quote ? CutQuote(c.text) : Redact(c.text), c.want) << c.text;
  }
}

TEST_F(RedactTest, ShortSecretsLongestFirstAndForgetting) {
  AddSecret("abc");  // too short to search
  AddSecret("");
  AddSecret("token");
  AddSecret("token-with-tail");
  EXPECT_EQ(Redact("abc token token-with-tail"), "abc [redacted] [redacted]");
  ForgetSecrets();
  EXPECT_EQ(Redact("token-with-tail"), "token-with-tail");
  {
    SecretScope scope;
    AddSecret("scoped-secret");
    EXPECT_EQ(Redact("scoped-secret"), "[redacted]");
  }
  EXPECT_EQ(Redact("scoped-secret"), "scoped-secret");
}

// Secrets that repeat themselves, overlap themselves or travel escaped cost the search a few
// steps a byte, and every part is still found.
TEST_F(RedactTest, RepeatingSecretsCostStepsLinearInTheText) {
  const std::string a(4096, 'a');
  std::string ab;
  while (ab.size() < 4096) ab += "ab";
  std::string escaped;  // "\u0061" for each letter
  while (escaped.size() < 6 * 8192) escaped += "\\u0061";
  std::string mixed = std::string(100, 'a') + "%61\\u0061&#97;" + std::string(4000, 'a');
  // Blanks, and bytes whose Base64 is nothing but "+": a text of "+" reads as both.
  const std::string blanks(64, ' ');
  std::string pluses_bytes;
  for (int i = 0; i < 32; ++i) pluses_bytes += "\xFB\xEF\xBE";
  struct Case {
    std::string name;
    std::vector<std::string> secrets;
    std::string text;
    std::string want;  // empty: "[redacted]"
    bool quote = false;
  };
  const Case cases[] = {
      {"repeated letter", {a}, std::string(65536, 'a'), ""},
      {"repeated letter inside a text", {a}, "pre " + std::string(5000, 'a') + " post",
       "pre [redacted] post"},
      // (Away from the text's ends, where the end or the beginning of a secret is hidden.)
      {"one letter short", {a}, "-" + std::string(4095, 'a') + "b",
       "-" + std::string(4095, 'a') + "b"},
      {"escaped letters", {a}, escaped, ""},
      {"escaped letters, one short", {a}, "-" + escaped.substr(0, 6 * 4095) + "b",
       "-" + escaped.substr(0, 6 * 4095) + "b"},
      {"escapes mixed in a run", {a}, mixed, ""},
      {"ab", {ab}, ab + ab + ab + ab + "a-", "[redacted]a-"},
      {"ab one short", {ab}, "-" + ab.substr(1) + "-", "-" + ab.substr(1) + "-"},
      {"ab and a", {ab, a}, "<" + ab + a + ">", "<[redacted]>"},
      {"blanks and pluses", {blanks, pluses_bytes}, "[" + std::string(8192, '+') + "]",
       "[[redacted]]"},
      {"cut quote of a repeated letter", {a}, std::string(65536, 'a'),
       "[redacted]... (65536 bytes)", true},
  };
  for (const auto& c : cases) {
    ForgetSecrets();
    for (const auto& secret : c.secrets) AddSecret(secret);
    const std::string got = c.quote ? CutQuote(c.text) : Redact(c.text);
    EXPECT_EQ(got, c.want.empty() ? std::string(kRedacted) : c.want) << c.name;
    EXPECT_LE(LastSearchSteps(), 16 * c.text.size()) << c.name;
  }
}

// A text built so that every byte costs a long walk is hidden from where the walk began rather
// than searched for long.
TEST_F(RedactTest, ATextTooSlowToSearchIsHidden) {
  AddSecret(std::string(4096, 'a'));
  AddSecret("xa%y");  // so that "%" is a byte some form goes on with
  std::string text = "keep ";
  for (int i = 0; i < 4095; ++i) text += "%61";
  text += "b tail";
  EXPECT_EQ(Redact(text), "keep [redacted]");
  EXPECT_LE(LastSearchSteps(), 65 * text.size() + 65536);
}

// A text cut by whoever wrote it (a driver that cuts a message, a product that cuts its echo of a
// request): where it ends with the beginning of a secret, or begins with its end, in any form,
// that part is hidden when it says kMinSecretBytes or more; an escape cut in two stays, as does
// a shorter part. A secret of 200 characters, cut at every position.
TEST_F(RedactTest, ASecretCutAtTheEndOrTheStartOfATextAtEveryPosition) {
  std::mt19937 rng(55);
  // Letters that are no hex digit, and characters that the escapes differ on.
  const std::string alphabet = "ghijklmnopqrstuvwxyzGHIJKLMNOPQRSTUVWXYZ/<&~";
  std::string secret;
  while (secret.size() < 200) secret += alphabet[rng() % alphabet.size()];
  AddSecret(secret);
  auto hex = [](const char* format, unsigned char c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, format, c);
    return std::string(buf);
  };
  // Forms written character by character: the encoding of each.
  using Encoding = std::function<std::string(size_t, unsigned char)>;
  const std::pair<const char*, Encoding> by_character[] = {
      {"as is", [](size_t, unsigned char c) { return std::string(1, static_cast<char>(c)); }},
      {"JSON", [&](size_t, unsigned char c) { return hex("\\u%04x", c); }},
      {"percent", [&](size_t, unsigned char c) { return hex("%%%02X", c); }},
      {"XML", [](size_t, unsigned char c) { return "&#" + std::to_string(c) + ";"; }},
      {"mixed",
       [&](size_t i, unsigned char c) {
         switch (i % 4) {
           case 0: return std::string(1, static_cast<char>(c));
           case 1: return hex("\\u%04X", c);
           case 2: return hex("%%25%02x", c);
           default: return hex("&#x%X;", c);
         }
       }},
  };
  for (const auto& [name, encode] : by_character) {
    std::string form;
    std::vector<size_t> starts;  // where each character's encoding starts
    std::vector<size_t> ends;    // and ends
    for (size_t i = 0; i < secret.size(); ++i) {
      starts.push_back(form.size());
      form += encode(i, static_cast<unsigned char>(secret[i]));
      ends.push_back(form.size());
    }
    for (size_t cut = 0; cut <= form.size(); ++cut) {
      // The characters before the cut, and where the last of them ends.
      const size_t read = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), cut) -
                                              ends.begin());
      const size_t whole = read == 0 ? 0 : ends[read - 1];
      // An escape cut in two stays, unless its bytes go on with the secret as they are ("&").
      std::string cut_escape = form.substr(whole, cut - whole);
      if (secret.compare(read, cut_escape.size(), cut_escape) == 0) cut_escape.clear();
      const std::string head = "msg: " + form.substr(0, cut);
      EXPECT_EQ(Redact(head), read >= kMinSecretBytes ? "msg: [redacted]" + cut_escape : head)
          << name << ", the first " << cut << " bytes";
      // The characters after the cut, and where the first of them begins.
      const size_t first = static_cast<size_t>(
          std::lower_bound(starts.begin(), starts.end(), cut) - starts.begin());
      const size_t after = secret.size() - first;
      const size_t begins = after == 0 ? form.size() : starts[first];
      const std::string tail = form.substr(cut) + " end";
      EXPECT_EQ(Redact(tail), after >= kMinSecretBytes
                                  ? form.substr(cut, begins - cut) + "[redacted] end"
                                  : tail)
          << name << ", from byte " << cut;
    }
  }
  // Base64 whole, and Base64url inside a longer encoded text (the secret two bytes in), where
  // the characters made of the secret's bits alone are [3, 269).
  const std::string b64 = PlainBase64(secret);
  std::string url = PlainBase64("xy" + secret);
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  while (url.back() == '=') url.pop_back();
  ASSERT_EQ(url.size(), 270u);
  for (size_t cut = 0; cut <= b64.size(); ++cut) {
    const std::string head = "msg: " + b64.substr(0, cut);
    EXPECT_EQ(Redact(head), cut >= kMinSecretBytes ? "msg: [redacted]" : head) << cut;
    const std::string tail = b64.substr(cut) + " end";
    EXPECT_EQ(Redact(tail), b64.size() - cut >= kMinSecretBytes ? "[redacted] end" : tail) << cut;
  }
  for (size_t cut = 0; cut <= url.size(); ++cut) {
    const std::string head = "msg: " + url.substr(0, cut);
    const size_t own = std::min<size_t>(cut, 269);
    const std::string hidden =
        "msg: " + url.substr(0, 3) + "[redacted]" + url.substr(own, cut - own);
    EXPECT_EQ(Redact(head), own >= 3 + kMinSecretBytes ? hidden : head) << "url, the first " << cut;
    const std::string tail = url.substr(cut) + " end";
    const size_t from = std::max<size_t>(cut, 3);
    const std::string shown = url.substr(cut, from - cut) + "[redacted]" + url.substr(269) + " end";
    EXPECT_EQ(Redact(tail), from + kMinSecretBytes <= 269 ? shown : tail) << "url, from " << cut;
  }
}

// Ordinary text is hidden only at the very ends of a text, where it equals the beginning (at
// the end) or the end (at the start) of a secret, of kMinSecretBytes or more; a quote and the
// run log apply the same rule to the text as it came.
TEST_F(RedactTest, OrdinaryTextOnlyAtTheEndsWhereItEqualsPartOfASecret) {
  AddSecret("correct-horse-battery");
  const std::pair<std::string, std::string> cases[] = {
      {"this is correct", "this is [redacted]"},  // the beginning, at the end
      {"battery low", "[redacted] low"},          // the end, at the start
      {"tery", "[redacted]"},
      {"correct battery horse", "correct battery horse"},  // neither, at either end
      {"the horse is correct-horse and correct", "the horse is correct-horse and [redacted]"},
      {"low battery", "low battery"},
      {"correct answers", "correct answers"},
      {"it is cor", "it is cor"},  // shorter than kMinSecretBytes
      {"ery good", "ery good"},
      {"horse", "horse"},  // neither a beginning nor an end
      {"a " + PlainBase64("correct-horse-battery").substr(0, 12), "a [redacted]"},
      {R"({"password":"correct-horse\u002db)", R"({"password":"[redacted])"},
      {"password=correct%2Dhorse%2", "password=[redacted]%2"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Redact(text), want) << text;
  // A quote: redacted as it came, then cut.
  EXPECT_EQ(CutQuote("battery" + std::string(5000, '.')),
            "[redacted]" + std::string(4089, '.') + "... (5007 bytes)");
  EXPECT_EQ(CutQuote(std::string(5000, '.') + "correct"),
            std::string(4096, '.') + "... (5007 bytes)");
  EXPECT_EQ(CutQuote("echo: correct-hor"), "echo: [redacted]");
}

// A value that a product hands out is registered only up to 64 KiB.
TEST_F(RedactTest, HandedOutValuesAreBounded) {
  const std::string most(kMaxHandedOutBytes, 'k');
  ASSERT_TRUE(AddHandedOutSecret(most));
  EXPECT_EQ(Redact(most), kRedacted);
  ForgetSecrets();
  const std::string over = most + "k";
  auto added = AddHandedOutSecret(over);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(),
            "value handed out by the product is larger than the bound of 65536 bytes (65537 "
            "bytes)");
  EXPECT_EQ(Redact("x" + over), "x" + over);
}

// Values registered one after another (as a run's tokens are), of sizes that keep them in
// several groups, are all found, the earliest as the latest; registering one again changes
// nothing; forgetting forgets them all.
TEST_F(RedactTest, ManyValuesRegisteredOneAfterAnother) {
  std::mt19937 rng(5);
  std::vector<std::string> values;
  for (int i = 0; i < 400; ++i) {
    std::string v = "tok" + std::to_string(i) + "-";
    const size_t size = i % 50 == 7 ? 3000 : 16 + rng() % 49;
    while (v.size() < size) v += static_cast<char>('a' + rng() % 26);
    values.push_back(v);
    AddSecret(v);
    if (i % 3 == 0) AddSecret(values[rng() % values.size()]);  // known already
    AddBasicSecret("backup-admin", "hunter22");                   // every request sends it
  }
  for (const auto& v : values) {
    EXPECT_EQ(Redact("<" + v + ">"), "<[redacted]>") << v;
    EXPECT_EQ(Redact("=" + PlainBase64(v)), "=[redacted]") << v;
  }
  EXPECT_EQ(Redact("Basic YmFja3VwLWFkbWluOmh1bnRlcjIy"), "Basic [redacted]");
  EXPECT_EQ(Redact(values[0] + values[399] + "hunter22"), "[redacted]");
  ForgetSecrets();
  EXPECT_EQ(Redact(values[0] + " " + values[399]), values[0] + " " + values[399]);
  AddSecret(values[0]);  // known before it was forgotten: registered anew
  EXPECT_EQ(Redact(values[0] + " " + values[399]), "[redacted] " + values[399]);
}

// A search that finds nothing gives back the memory that a long text made it grow.
TEST_F(RedactTest, SearchBuffersAreGivenBack) {
  AddSecret(std::string(70000, 'a') + "b");
  std::string text;
  for (int i = 0; i < 70000; ++i) text += "%61";
  text += "c";
  const std::string small = "warm up the thread's buffers";
  EXPECT_EQ(Redact(small), small);
  auto heap = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
  const size_t before = heap();
  EXPECT_EQ(Redact(text), text);
  // The escapes read (some 2 MB) are not kept; a few KiB of other memory may be.
  EXPECT_LT(heap(), before + (size_t{256} << 10));
}

// Tasks of an importer add tokens while others log.
TEST_F(RedactTest, ParallelTasks) {
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string token = "token-" + std::to_string(t) + "-" + std::to_string(i);
        AddSecret(token);
        EXPECT_EQ(Redact("a " + token + " b"), "a [redacted] b");
      }
    });
  }
  for (auto& t : tasks) t.join();
}

// The run log redacts before it keeps or writes anything.
TEST_F(RedactTest, RunLogNeverHoldsASecret) {
  temp::Dir dir;
  ASSERT_FALSE(dir.path().empty()) << dir.error();
  const std::string saved = variables::GPATH;
  variables::GPATH = dir.path();
  ClearLogStack();
  AddSecret("s3cr3t-value");
  MakeLog("login failed: s3cr3t-value", LogLevel::Error);
  AddLog("echo s3cr3t-value", LogLevel::Warning);
  std::vector<std::string> messages;
  for (const auto& l : variables::LogStack) messages.push_back(l.Message);
  EXPECT_THAT(messages, ::testing::ElementsAre("login failed: [redacted]", "echo [redacted]"));
  std::string files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/storage/logs")) {
    files += temp::ReadFile(e.path().string());
  }
  EXPECT_THAT(files, HasSubstr("login failed: [redacted]"));
  EXPECT_THAT(files, Not(HasSubstr("s3cr3t")));
  ClearLogStack();
  variables::GPATH = saved;
}

}  // namespace
}  // namespace utils
