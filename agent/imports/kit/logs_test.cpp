#include "agent/imports/kit/logs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kit {
namespace {

TEST(KeepEntries, FirstAndLast) {
  struct Case {
    std::size_t have, n;
    std::vector<int> first, last;
  };
  const std::vector<Case> cases = {
      {0, 10, {}, {}},
      {3, 10, {0, 1, 2}, {0, 1, 2}},
      {10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {12, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {12, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {2, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.have << " entries, keep " << c.n);
    std::vector<int> entries;
    for (std::size_t i = 0; i < c.have; ++i) entries.push_back(static_cast<int>(i));
    std::vector<int> first = entries, last = entries;
    KeepFirst(first, c.n);
    KeepLast(last, c.n);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

// The cuts at the bytes around their limits. "cut" is the length of the kept head, 0 for a
// message that stays whole.
TEST(CutMessages, AtTheBoundaryBytes) {
  struct Case {
    const char* rule;
    std::string (*cut)(std::string_view);
    std::size_t size;
    std::size_t kept;  // 0: unchanged
  };
  const std::vector<Case> cases = {
      {"over the limit", CutOverLimit, 2047, 0},
      {"over the limit", CutOverLimit, 2048, 0},
      {"over the limit", CutOverLimit, 2049, 2044},
      {"over the limit", CutOverLimit, 3000, 2044},
      {"at the limit", CutAtLimit, 2047, 0},
      {"at the limit", CutAtLimit, 2048, 2044},
      {"at the limit", CutAtLimit, 2049, 2044},
      {"1024", CutOver1024, 1023, 0},
      {"1024", CutOver1024, 1024, 0},
      {"1024", CutOver1024, 1025, 1021},
      {"1024", CutOver1024, 1500, 1021},
      {"1024", CutOver1024, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rule << ", " << c.size << " bytes");
    std::string message;
    for (std::size_t i = 0; i < c.size; ++i) message.push_back(static_cast<char>('a' + i % 26));
    std::string got = c.cut(message);
    if (c.kept == 0) {
      EXPECT_EQ(got, message);
    } else {
      EXPECT_EQ(got, message.substr(0, c.kept) + "...");
      EXPECT_EQ(got.size(), c.kept + 3);
    }
  }
}

// Bytes are counted, not characters: a cut inside a two-byte character keeps its first byte.
TEST(CutMessages, CountBytesInsideMultiByteCharacters) {
  const std::string e = "\xC3\xA9";  // "é", two bytes
  struct Case {
    std::string (*cut)(std::string_view);
    std::size_t ascii_before;  // ASCII bytes before the first "é"
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {CutOverLimit, 2043, 2044},
      {CutAtLimit, 2043, 2044},
      {CutOver1024, 1020, 1021},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    std::string message(c.ascii_before, 'x');
    while (message.size() < c.kept + 100) message += e;
    std::string got = c.cut(message);
    ASSERT_EQ(got.size(), c.kept + 3);
    EXPECT_EQ(got.substr(0, c.ascii_before), std::string(c.ascii_before, 'x'));
    EXPECT_EQ(got.substr(c.ascii_before), "\xC3...");
  }
  // 1024 bytes made of 512 two-byte characters stay whole; one more character is cut.
  std::string chars;
  for (int i = 0; i < 512; ++i) chars += e;
  EXPECT_EQ(CutOver1024(chars), chars);
  EXPECT_EQ(CutOver1024(chars + e).size(), 1024u);
}

}  // namespace
}  // namespace kit
