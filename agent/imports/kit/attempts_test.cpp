#include "agent/imports/kit/attempts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/utils/clock.h"

namespace kit {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::vector<nanoseconds> Ms(std::initializer_list<long> values) {
  std::vector<nanoseconds> out;
  for (long v : values) out.push_back(milliseconds(v));
  return out;
}

const Schedule kEightWaitsAfterEach{Ms({500, 1000, 2000, 4000, 8000, 16000, 32000, 60000}),
                                    AfterLast::kWait};
const Schedule kFiveWaitsBetween{Ms({500, 1000, 2000, 4000, 8000})};

TEST(AttemptsTest, FixedWaitsAsRecordedByTheSleeper) {
  const struct {
    std::string name;
    Schedule schedule;
    std::vector<Verdict> verdicts;  // what attempts 1, 2, ... say; kRetry beyond the list
    std::vector<nanoseconds> waits;
    AttemptsEnd end;
  } cases[] = {
      {"eight failures, each followed by its wait",
       kEightWaitsAfterEach,
       {},
       Ms({500, 1000, 2000, 4000, 8000, 16000, 32000, 60000}),
       {Verdict::kRetry, 8}},
      {"seven failures, then success",
       kEightWaitsAfterEach,
       {Verdict::kRetry, Verdict::kRetry, Verdict::kRetry, Verdict::kRetry, Verdict::kRetry,
        Verdict::kRetry, Verdict::kRetry, Verdict::kDone},
       Ms({500, 1000, 2000, 4000, 8000, 16000, 32000}),
       {Verdict::kDone, 8}},
      {"stop ends at once, without a wait",
       kEightWaitsAfterEach,
       {Verdict::kRetry, Verdict::kRetry, Verdict::kStop},
       Ms({500, 1000}),
       {Verdict::kStop, 3}},
      {"waits between attempts: six attempts, no wait after the last",
       kFiveWaitsBetween,
       {},
       Ms({500, 1000, 2000, 4000, 8000}),
       {Verdict::kRetry, 6}},
      {"first attempt succeeds", kFiveWaitsBetween, {Verdict::kDone}, {}, {Verdict::kDone, 1}},
      {"no waits: one attempt", Schedule{}, {}, {}, {Verdict::kRetry, 1}},
  };
  for (const auto& c : cases) {
    utils::RecordingSleeper sleeper;
    std::vector<int> numbers;
    AttemptsEnd end = RunAttempts(
        c.schedule,
        [&](int n) {
          numbers.push_back(n);
          return static_cast<size_t>(n) <= c.verdicts.size() ? c.verdicts[n - 1]
                                                              : Verdict::kRetry;
        },
        &sleeper);
    EXPECT_EQ(sleeper.Sleeps(), c.waits) << c.name;
    EXPECT_EQ(end.last, c.end.last) << c.name;
    EXPECT_EQ(end.attempts, c.end.attempts) << c.name;
    ASSERT_EQ(numbers.size(), static_cast<size_t>(end.attempts)) << c.name;
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i + 1));
  }
  EXPECT_EQ(kEightWaitsAfterEach.Attempts(), 8);
  EXPECT_EQ(kFiveWaitsBetween.Attempts(), 6);
}

TEST(AttemptsTest, ComputedWaits) {
  const struct {
    std::string name;
    int max_attempts;
    AfterLast after_last;
    std::vector<Next> answers;  // what attempts 1, 2, ... say; kRetry after 1 s beyond the list
    std::vector<nanoseconds> waits;
    AttemptsEnd end;
  } cases[] = {
      {"Retry-After plus ten seconds, a negative wait is none",
       100,
       AfterLast::kReturn,
       {{Verdict::kRetry, seconds(10)}, {Verdict::kRetry, seconds(-5)},
        {Verdict::kRetry, seconds(13)}, {Verdict::kDone, seconds(99)}},
       {seconds(10), seconds(13)},
       {Verdict::kDone, 4}},
      {"429 doubling, five attempts, no wait after the last",
       5,
       AfterLast::kReturn,
       {{Verdict::kRetry, seconds(2)}, {Verdict::kRetry, seconds(4)},
        {Verdict::kRetry, milliseconds(2200)}, {Verdict::kRetry, seconds(16)},
        {Verdict::kRetry, seconds(30)}},
       {seconds(2), seconds(4), milliseconds(2200), seconds(16)},
       {Verdict::kRetry, 5}},
      {"the last wait kept",
       2,
       AfterLast::kWait,
       {{Verdict::kRetry, seconds(1)}, {Verdict::kRetry, seconds(3)}},
       {seconds(1), seconds(3)},
       {Verdict::kRetry, 2}},
      {"stop",
       5,
       AfterLast::kWait,
       {{Verdict::kRetry, seconds(1)}, {Verdict::kStop, seconds(3)}},
       {seconds(1)},
       {Verdict::kStop, 2}},
      {"no bound below one attempt", 0, AfterLast::kReturn, {}, {}, {Verdict::kRetry, 1}},
  };
  for (const auto& c : cases) {
    utils::RecordingSleeper sleeper;
    AttemptsEnd end = RunAttempts(
        c.max_attempts, c.after_last,
        [&](int n) {
          return static_cast<size_t>(n) <= c.answers.size() ? c.answers[n - 1]
                                                             : Next{Verdict::kRetry, seconds(1)};
        },
        &sleeper);
    EXPECT_EQ(sleeper.Sleeps(), c.waits) << c.name;
    EXPECT_EQ(end.last, c.end.last) << c.name;
    EXPECT_EQ(end.attempts, c.end.attempts) << c.name;
  }
}

TEST(AttemptsTest, WithoutASleeperTheProcessWideOneWaits) {
  auto sleeper = std::make_shared<utils::RecordingSleeper>();
  utils::ScopedGlobalClock scoped(std::make_shared<utils::FakeClock>(), sleeper);
  RunAttempts(kFiveWaitsBetween, [](int n) { return n < 3 ? Verdict::kRetry : Verdict::kDone; });
  EXPECT_EQ(sleeper->Sleeps(), Ms({500, 1000}));
}

}  // namespace
}  // namespace kit
