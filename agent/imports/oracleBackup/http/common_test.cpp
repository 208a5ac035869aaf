#include "agent/imports/oracleBackup/http/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace oracleBackup::http {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::vector<std::string> Ids(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("c" + std::to_string(i));
  return ids;
}

TEST(OciFetchData, NoCompartmentsNoRequest) {
  int calls = 0;
  auto [items, err] = FetchData<int>(NewClient(), [&](auto&, auto&) -> utils::Result<PageResult<int>> {
    ++calls;
    return PageResult<int>{};
  });
  EXPECT_EQ(err.error().Text(), "no compartments set");
  EXPECT_EQ(calls, 0);
}

TEST(OciFetchData, AtMostEightInFlightOverTwenty) {
  Client c;
  c.SetCompartments(Ids(20));
  std::atomic<int> now{0}, most{0};
  utils::RecordingSleeper sleeper;
  auto [items, err] = FetchData<std::string>(
      c,
      [&](const std::string& id, const std::string&) -> utils::Result<PageResult<std::string>> {
        int n = ++now;
        int m = most.load();
        while (n > m && !most.compare_exchange_weak(m, n)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --now;
        return PageResult<std::string>{{id}, ""};
      },
      "x", &sleeper);
  ASSERT_TRUE(err);
  EXPECT_EQ(items.size(), 20u);
  EXPECT_LE(most.load(), 8);
  EXPECT_EQ(sleeper.Sleeps().size(), 20u);  // one pause after every page, the last included
}

TEST(OciFetchData, SkipsNotAuthorizedDropsFailedCompartmentKeepsOthers) {
  Client c;
  c.SetCompartments({"ok", "hidden", "third-fails", "also-fails"});
  utils::RecordingSleeper sleeper;
  auto [items, err] = FetchData<std::string>(
      c,
      [&](const std::string& id, const std::string& page) -> utils::Result<PageResult<std::string>> {
        if (id == "hidden") return utils::Fail("ListVolumes failed: status 404 Not Found, code NotAuthorizedOrNotFound");
        if (id == "third-fails") {
          if (page == "") return PageResult<std::string>{{"t1"}, "p2"};
          if (page == "p2") return PageResult<std::string>{{}, "p3"};  // an empty page goes on
          return utils::Fail("boom");
        }
        if (id == "also-fails") {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return utils::Fail("later");
        }
        if (page.empty()) return PageResult<std::string>{{"a"}, "n"};
        return PageResult<std::string>{{"b"}, ""};
      },
      "x", &sleeper);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "error fetching data for compartment third-fails: boom");
  EXPECT_THAT(items, ElementsAre("a", "b"));
}

TEST(OciFetchData, RepeatedTokenEndsWalk) {
  Client c;
  c.SetCompartments({"c"});
  utils::RecordingSleeper sleeper;
  int calls = 0;
  auto [items, err] = FetchData<int>(
      c, [&](auto&, auto&) -> utils::Result<PageResult<int>> { ++calls; return PageResult<int>{{calls}, "same"}; },
      "x", &sleeper);
  ASSERT_TRUE(err);
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(items, ElementsAre(1, 2));
}

TEST(OciFetchDataWithoutCompartment, PausesBetweenPagesAndFailsWhole) {
  utils::RecordingSleeper sleeper;
  auto ok = FetchDataWithoutCompartment<int>(
      [](const std::string& p) -> utils::Result<PageResult<int>> {
        return p.empty() ? PageResult<int>{{1}, "2"} : PageResult<int>{{2}, ""};
      },
      "x", &sleeper);
  ASSERT_TRUE(ok);
  EXPECT_THAT(*ok, ElementsAre(1, 2));
  EXPECT_EQ(sleeper.Sleeps(), std::vector<std::chrono::nanoseconds>{kPagePause});
  auto bad = FetchDataWithoutCompartment<int>(
      [](const std::string& p) -> utils::Result<PageResult<int>> {
        if (p.empty()) return PageResult<int>{{1}, "2"};
        return utils::Fail("second");
      },
      "x", &sleeper);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "error fetching data: second");
}

}  // namespace
}  // namespace oracleBackup::http
