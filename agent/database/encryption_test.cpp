#include "agent/database/encryption.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testsupport/cells/cells.h"

namespace database {
namespace {

using database::testing::DecodeBase64;
using database::testing::KeyOf;
using database::testing::OpenCell;
using database::testing::OpenRaw;

const std::string kSecret = "throw-away test secret";

TEST(CellTest, LayoutLengthAndRoundTrip) {
  Encryptor enc(kSecret, std::make_shared<EncryptCache>());
  const std::string key = KeyOf(kSecret);
  struct Case {
    std::string plain;
    size_t length;
  };
  for (const Case& c : {Case{"", 40}, Case{"a", 40}, Case{"ab", 40}, Case{"abc", 44},
                        Case{"<&> \"ü\" \n", 52}, Case{std::string(1000, 'x'), 1372}}) {
    auto cell = enc.Encrypt(c.plain);
    ASSERT_TRUE(cell) << cell.error().Text();
    EXPECT_EQ(cell->size(), c.length) << c.plain;
    EXPECT_EQ(cell->size(), CellTextLength(c.plain.size()));
    EXPECT_EQ(cell->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    auto raw = DecodeBase64(*cell);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 28 + c.plain.size());
    EXPECT_EQ(OpenCell(key, *cell), c.plain);
  }
}

TEST(CellTest, AnyChangedByteFailsToOpen) {
  Encryptor enc(kSecret, nullptr);
  const std::string key = KeyOf(kSecret);
  auto cell = enc.Encrypt("secret value");
  ASSERT_TRUE(cell);
  auto raw = DecodeBase64(*cell);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(OpenRaw(key, *raw));
  // A byte of the nonce, of the tag, and of the ciphertext.
  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, size_t{27}, size_t{28}, raw->size() - 1}) {
    auto changed = *raw;
    changed[at] ^= 0x01;
    EXPECT_FALSE(OpenRaw(key, changed)) << "byte " << at;
  }
  // The tag stands before the ciphertext: the usual ciphertext-then-tag order does not open.
  std::vector<unsigned char> swapped(raw->begin(), raw->begin() + 12);
  swapped.insert(swapped.end(), raw->begin() + 28, raw->end());
  swapped.insert(swapped.end(), raw->begin() + 12, raw->begin() + 28);
  EXPECT_FALSE(OpenRaw(key, swapped));
  // Another secret gives another key.
  EXPECT_FALSE(OpenRaw(KeyOf("another secret"), *raw));
}

TEST(CellTest, CacheGivesEqualCellsForEqualTextsOnly) {
  auto cache = std::make_shared<EncryptCache>();
  Encryptor enc(kSecret, cache);
  auto sealer = enc.NewSealer();
  ASSERT_TRUE(sealer);

  auto a1 = sealer->EncryptWithCache("Completed");
  auto a2 = enc.EncryptWithCache("Completed");  // another cipher context, the same cache
  auto b = sealer->EncryptWithCache("");
  auto b2 = sealer->EncryptWithCache("");
  ASSERT_TRUE(a1 && a2 && b && b2);
  EXPECT_EQ(*a1, *a2);
  EXPECT_EQ(*b, *b2);
  EXPECT_NE(*a1, *b);
  EXPECT_EQ(cache->Size(), 2u);

  // Uncached cells are new every time, also for the empty text.
  auto c1 = sealer->Encrypt("");
  auto c2 = sealer->Encrypt("");
  ASSERT_TRUE(c1 && c2);
  EXPECT_NE(*c1, *c2);
  EXPECT_NE(*c1, *b);

  // A fresh cache (a new process) gives a new cell for the same text.
  Encryptor fresh(kSecret, std::make_shared<EncryptCache>());
  auto d = fresh.EncryptWithCache("Completed");
  ASSERT_TRUE(d);
  EXPECT_NE(*d, *a1);
  EXPECT_EQ(OpenCell(KeyOf(kSecret), *d), "Completed");
}

TEST(CellTest, ThreadsRacingOnTheSameTextsGetTheSameCells) {
  auto cache = std::make_shared<EncryptCache>();
  Encryptor enc(kSecret, cache);
  constexpr int kThreads = 6, kValues = 5000, kRounds = 3;
  // Several rounds, so that values are missed, found in the shared cache and then found in
  // each thread's own table of frequent values (which holds fewer than kValues).
  std::vector<std::vector<std::string>> got(kThreads, std::vector<std::string>(kValues));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto sealer = enc.NewSealer();
      ASSERT_TRUE(sealer);
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kValues; ++k) {
          const int v = (k * 7919 + t * 131) % kValues;  // each thread in its own order
          auto cell = sealer->EncryptWithCache("value " + std::to_string(v));
          ASSERT_TRUE(cell);
          if (round > 0) {
            ASSERT_EQ(*cell, got[t][v]) << "value " << v;
          }
          got[t][v] = *cell;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache->Size(), size_t{kValues});
  const std::string key = KeyOf(kSecret);
  for (int v = 0; v < kValues; ++v) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][v], got[0][v]) << "value " << v;
    ASSERT_EQ(OpenCell(key, got[0][v]), "value " + std::to_string(v));
    ASSERT_EQ(cache->Get("value " + std::to_string(v)), got[0][v]);
  }
  // A large value (stored outside the small blocks) round-trips through the cache too.
  const std::string big(300 * 1024, 'b');
  auto a = enc.EncryptWithCache(big);
  auto b = enc.EncryptWithCache(big);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(OpenCell(key, *a), big);
}

TEST(CellTest, NoncesDoNotRepeatAcrossThreads) {
  Encryptor enc(kSecret, nullptr);
  constexpr int kThreads = 4, kCells = 2000;
  std::vector<std::vector<std::string>> nonces(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto sealer = enc.NewSealer();
      ASSERT_TRUE(sealer);
      for (int i = 0; i < kCells; ++i) {
        auto cell = sealer->Encrypt("same");
        ASSERT_TRUE(cell);
        nonces[t].push_back(cell->substr(0, 16));  // the first 12 bytes
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : nonces) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kCells});
}

}  // namespace
}  // namespace database
