#include "agent/imports/dataProtector/dataProtectorV10/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dataProtectorV10 {
namespace {

TEST(UpperNameTest, SimpleCaseMappingOfEveryLetter) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nightly", "NIGHTLY"},
      {"MSSQL db01", "MSSQL DB01"},
      {"täglich", "TÄGLICH"},
      {"straße", "STRAßE"},                 // no one-to-many mapping
      {"ǆ ǅ", "Ǆ Ǆ"},                       // title case maps to upper case
      {"ÿ ı µ", "Ÿ I Μ"},                    // letters whose capitals lie in other blocks
      {"сервер-01", "СЕРВЕР-01"},
      {"𐐨x", "𐐀X"},                         // four-byte sequences
      {"a\xff" "b\xc3", "A\xff" "B\xc3"},    // bytes that are not UTF-8 stay as they are
      {"\xed\xa0\x80z", "\xed\xa0\x80Z"},    // an encoded surrogate too
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpperName(c.in), c.want) << c.in;
  }
}

TEST(BridgeSessionNameTest, OnlyPlainNamesMayReachTheCommandLine) {
  struct Case {
    std::string name;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"2024/05/01-12", true},
      {"R-2024/05/01-0007", true},
      {"a_b.c", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"-help", false},
      {"x -delete", false},
      {"a;b", false},
      {"a\"b", false},
      {"a'b", false},
      {"a\nb", false},
      {"a b", false},
      {"", false},
      {"ä", false},
      {".hidden", false},
      {"/etc", false},
      {"a$(id)", false},
      {"a\\b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBridgeSessionName(c.name), c.sent) << c.name;
  }
}

TEST(HostnameTest, AHostNameOrAddressAndNothingElse) {
  struct Case {
    std::string host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"cm01.example.com", true},
      {"localhost", true},
      {"10.0.0.7", true},
      {"dp_cell-2", true},
      {"[::1]", true},
      {"[fe80::1:2]", true},
      {"[::ffff:10.0.0.7]", true},
      {"", false},
      {"https://cm01", false},
      {"cm01:7116", false},
      {"cm01/path", false},
      {"user@cm01", false},
      {"evil.example#", false},
      {"cm01?x=1", false},
      {"cm 01", false},
      {"::1", false},
      {"[]", false},
      {"[::1", false},
      {"[::1]:80", false},
      {"[cm01]", false},
      {"cm01\r\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHostname(c.host), c.ok) << c.host;
  }
}

}  // namespace
}  // namespace dataProtectorV10
