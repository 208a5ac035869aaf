#include "base/httpclient/encoding.h"

#include <gtest/gtest.h>

namespace httpclient {
namespace {

TEST(EncodeQueryTest, Table) {
  struct Case {
    Values values;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"c", {"3"}}, {"a", {"1", "2"}}}, "a=1&a=2&c=3"},
      {{{"q", {"a b"}}}, "q=a+b"},
      {{{"k&=", {"x/y?z#"}}}, "k%26%3D=x%2Fy%3Fz%23"},
      {{{"u", {"-_.~AZaz09"}}}, "u=-_.~AZaz09"},
      {{{"p", {"+*!'()%"}}}, "p=%2B%2A%21%27%28%29%25"},
      {{{"e", {"\xC3\xA9\n"}}}, "e=%C3%A9%0A"},
      // Keys in byte order: upper case first, bytes above 0x7F last.
      {{{"b", {"1"}}, {"B", {"2"}}, {"\xC3\xA9", {"3"}}, {"a", {"4"}}}, "B=2&a=4&b=1&%C3%A9=3"},
      {{{"empty", {""}}, {"none", {}}}, "empty="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeQuery(c.values), c.want);
  }
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
}

TEST(EscapePathSegmentTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc-DEF_1.2~", "abc-DEF_1.2~"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"../etc/passwd", "..%2Fetc%2Fpasswd"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"id?x=1#f", "id%3Fx%3D1%23f"},
      {"tok%41", "tok%2541"},
      {"1.5.20\r\n", "1.5.20%0D%0A"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(EscapePathSegment(in), want) << in;
  }
}

TEST(RedactUrlTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pa55@host:8443/p?q=1", "https://host:8443/p?q=1"},
      {"http://u@host", "http://host"},
      {"https://a:b@c@host/x", "https://host/x"},
      {"http://host/p@x?mail=a@b", "http://host/p@x?mail=a@b"},
      {"http://host?x=a@b", "http://host?x=a@b"},
      {"user:pw@host/x", "host/x"},
      {"https://host/", "https://host/"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(RedactUrl(in), want) << in;
  }
}

}  // namespace
}  // namespace httpclient
