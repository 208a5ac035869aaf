#include "agent/imports/kit/refusals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/utils/clock.h"
#include "base/utils/task_group.h"

namespace kit {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

const system_clock::time_point kFirstFetch{seconds(1'700'000'000)};

// A source whose fetch hands out "t1", "t2", ... (expired on arrival, or valid for an hour) and
// a product that answers a token with a status; both count.
struct Stand {
  explicit Stand(bool expired, std::function<int(const Stand&, const std::string&)> answer)
      : expired(expired), answer(std::move(answer)) {}

  utils::FakeClock clock{kFirstFetch};
  const bool expired;
  const std::function<int(const Stand&, const std::string&)> answer;
  mutable std::mutex mu;
  std::map<std::string, system_clock::time_point> issued;  // token -> when it was fetched
  std::atomic<int> fetches{0};
  std::atomic<int> sends{0};
  TokenSource tokens{[this]() -> utils::Result<Token> {
                       const std::string token = "t" + std::to_string(++fetches);
                       {
                         std::lock_guard<std::mutex> lock(mu);
                         issued[token] = clock.Now();
                       }
                       return Token{token, expired ? Expiry::Lifetime(seconds(0))
                                                   : Expiry::Lifetime(seconds(3600), seconds(60))};
                     },
                     TokenSource::Resolution::kSeconds, &clock, [] {}};

  // One request: the status that counts.
  utils::Result<int> Request() {
    return SendWithToken(
        tokens,
        [&](const std::string& token) -> utils::Result<int> {
          ++sends;
          return answer(*this, token);
        },
        [](const utils::Result<int>& status) { return status && *status == 401; });
  }
  seconds Age(const std::string& token) const {
    std::lock_guard<std::mutex> lock(mu);
    return std::chrono::duration_cast<seconds>(clock.Now() - issued.at(token));
  }
};

int RefusesT1(const Stand&, const std::string& token) { return token == "t1" ? 401 : 200; }
int RefusesAll(const Stand&, const std::string&) { return 401; }

// The rule, request by request: at most one resend, and only when a new login may cure the
// refusal; a refusal that a new login did not cure makes refusals final for a minute.
TEST(RefusalsTest, AtMostOneResendAndOnlyWhenANewLoginMayCureIt) {
  struct Step {
    seconds advance;  // before the request
    bool invalidate;  // the client's own new login first
    int status;       // that counts
    int sends;        // of this request
    int fetches;      // in all, after it
  };
  struct Case {
    const char* name;
    bool expired;
    std::function<int(const Stand&, const std::string&)> answer;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"refused once, then accepted: one resend",
       true,
       RefusesT1,
       {{seconds(0), false, 200, 2, 2}, {seconds(0), false, 200, 1, 2}}},
      {"refused twice: final, and no login for refusals within the minute",
       true,
       RefusesAll,
       {{seconds(0), false, 401, 2, 2},
        {seconds(0), false, 401, 1, 2},
        {seconds(30), false, 401, 1, 2},
        {seconds(30), false, 401, 1, 2}}},
      {"after the minute one more resend (besides the renewal the floor asks for)",
       true,
       RefusesAll,
       {{seconds(0), false, 401, 2, 2},
        {seconds(61), false, 401, 2, 4},
        {seconds(0), false, 401, 1, 4}}},
      {"the client's own new login takes refusals again",
       true,
       RefusesAll,
       {{seconds(0), false, 401, 2, 2},
        {seconds(0), true, 401, 2, 4},
        {seconds(0), false, 401, 1, 4}}},
      {"cured refusals are not limited: a product that refuses tokens 30 s old",
       true,
       [](const Stand& s, const std::string& token) {
         return s.Age(token) >= seconds(30) ? 401 : 200;
       },
       {{seconds(0), false, 200, 1, 1},
        {seconds(30), false, 200, 2, 2},
        {seconds(30), false, 200, 2, 3},
        {seconds(10), false, 200, 1, 3}}},
      {"a token declared valid: no resend", false, RefusesAll, {{seconds(0), false, 401, 1, 1}}},
      {"not refused: sent once",
       true,
       [](const Stand&, const std::string&) { return 500; },
       {{seconds(0), false, 500, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stand s(c.expired, c.answer);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      s.clock.Advance(step.advance);
      if (step.invalidate) s.tokens.Invalidate();
      const int before = s.sends;
      auto status = s.Request();
      ASSERT_TRUE(status) << status.error().Text();
      EXPECT_EQ(*status, step.status);
      EXPECT_EQ(s.sends - before, step.sends);
      EXPECT_EQ(s.fetches, step.fetches);
    }
  }
}

// Sixteen callers at once with one token that arrived expired: a product that refuses only
// that token costs one new login and every caller gets through; one that refuses everything
// costs one new login as well (a caller refused with the new token while a resend tries it
// causes none), and the refusals after it none.
TEST(RefusalsTest, ParallelCallers) {
  const struct {
    const char* name;
    int (*answer)(const Stand&, const std::string&);
    int status;
  } cases[] = {{"refuses the first token", RefusesT1, 200},
               {"refuses every token", RefusesAll, 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stand s(true, c.answer);
    ASSERT_TRUE(s.tokens.Get());
    utils::TaskGroup group(16);
    std::atomic<int> wrong{0};
    for (int i = 0; i < 16; ++i) {
      group.Go([&]() -> utils::Status {
        auto status = s.Request();
        if (!status || *status != c.status) ++wrong;
        return {};
      });
    }
    ASSERT_TRUE(group.Wait());
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(s.fetches, 2);
    EXPECT_LE(s.sends, 32);
    const int before = s.sends;
    ASSERT_TRUE(s.Request());
    EXPECT_EQ(s.fetches, 2);
    EXPECT_EQ(s.sends - before, 1);
  }
}

TEST(RefusalsTest, AFailedLoginIsTheResultAndNothingIsSent) {
  int sends = 0;
  TokenSource tokens(
      []() -> utils::Result<Token> { return utils::Fail("error retrieving access token: 503"); });
  auto status = SendWithToken(
      tokens,
      [&](const std::string&) -> utils::Result<int> {
        ++sends;
        return 200;
      },
      [](const utils::Result<int>& s) { return s && *s == 401; });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "error retrieving access token: 503");
  EXPECT_EQ(sends, 0);
}

}  // namespace
}  // namespace kit
