#include "agent/imports/kit/token_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <latch>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "agent/http/request.h"
#include "agent/imports/kit/base64.h"
#include "agent/utils/location_error.h"
#include "agent/utils/redact.h"
#include "base/utils/clock.h"
#include "base/utils/task_group.h"
#include "testsupport/httpfake/testing.h"

namespace kit {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using Resolution = TokenSource::Resolution;

const system_clock::time_point kT0{seconds(1'700'000'000)};

// A fetch that hands out "t1", "t2", ... and counts its calls; each call takes `takes` on
// the fake clock (the answer is read that much after the fetch started).
struct CountingFetch {
  utils::FakeClock* clock;
  nanoseconds takes{0};
  std::function<Expiry()> expiry;
  std::atomic<int> calls{0};

  TokenSource::Fetch Fn() {
    return [this]() -> utils::Result<Token> {
      int n = ++calls;
      clock->Advance(takes);
      return Token{"t" + std::to_string(n), expiry()};
    };
  }
};

// Sixteen callers at once: each does `first` (a refusal, say), waits until all sixteen have, and
// then gets a token; the tokens they got.
utils::Result<std::vector<std::string>> SixteenCallers(TokenSource& source,
                                                       const std::function<utils::Status()>& first) {
  std::latch ready(16);
  std::mutex mu;
  std::vector<std::string> seen;
  utils::TaskGroup group(16);
  for (int i = 0; i < 16; ++i) {
    group.Go([&]() -> utils::Status {
      if (auto st = first(); !st) return st;
      ready.arrive_and_wait();
      auto token = source.Get();
      if (!token) return utils::Fail(token.error());
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(*token);
      return {};
    });
  }
  if (auto done = group.Wait(); !done) return utils::Fail(done.error());
  return seen;
}

TEST(TokenSourceTest, ExpiryForms) {
  const struct {
    std::string name;
    Resolution resolution;
    nanoseconds start;  // after kT0
    nanoseconds takes;  // the fetch's own time
    Expiry expiry;
    nanoseconds renew_at;  // after kT0
    nanoseconds next;      // the smallest step past renew_at that renews
  } cases[] = {
      {"lifetime less skew, from the answer", Resolution::kSeconds, {}, seconds(2),
       Expiry::Lifetime(seconds(3600), seconds(60)), seconds(2 + 3540), seconds(1)},
      {"absolute expiry less skew", Resolution::kSeconds, {}, seconds(2),
       Expiry::At(std::chrono::sys_seconds(seconds(1'700'003'600)), seconds(60)), seconds(3540),
       seconds(1)},
      {"fixed lifetime from the login's start", Resolution::kSeconds, {}, seconds(2),
       Expiry::FromStart(seconds(60)), seconds(60), seconds(1)},
      {"no skew, exact clock", Resolution::kExact, milliseconds(250), seconds(2),
       Expiry::Lifetime(seconds(300)), milliseconds(2250) + seconds(300), nanoseconds(1)},
      // Arrived expired: used for the floor from the moment the answer was read.
      {"lifetime equal to the skew: renewed a minute later", Resolution::kSeconds,
       milliseconds(400), {}, Expiry::Lifetime(seconds(60), seconds(60)), seconds(60),
       seconds(1)},
      {"validity 0, exact clock: renewed by any call past the minute", Resolution::kExact, {}, {},
       Expiry::Lifetime(seconds(0)), seconds(60), nanoseconds(1)},
  };
  for (const auto& c : cases) {
    utils::FakeClock clock(kT0 + c.start);
    CountingFetch fetch{&clock, c.takes, [&] { return c.expiry; }};
    TokenSource source(fetch.Fn(), c.resolution, &clock, [] {});
    EXPECT_FALSE(source.RenewAt()) << c.name;

    auto token = source.Get();
    ASSERT_TRUE(token) << c.name;
    EXPECT_EQ(*token, "t1") << c.name;
    ASSERT_TRUE(source.RenewAt()) << c.name;
    EXPECT_EQ(*source.RenewAt(), kT0 + c.renew_at) << c.name;

    clock.Set(kT0 + c.renew_at + c.next - nanoseconds(1));
    EXPECT_EQ(*source.Get(), "t1") << c.name << ": still valid";
    clock.Set(kT0 + c.renew_at + c.next);
    EXPECT_EQ(*source.Get(), "t2") << c.name << ": renewed";
    EXPECT_EQ(fetch.calls, 2) << c.name;
  }
}

TEST(TokenSourceTest, OutlandishLifetimesNeitherOverflowNorKeepTheTokenForever) {
  const struct {
    std::string name;
    Expiry expiry;
    bool fetch_again;  // at the next call, past the floor
  } cases[] = {
      {"largest lifetime", Expiry::Lifetime(seconds(std::numeric_limits<int64_t>::max())), false},
      {"largest negative lifetime",
       Expiry::Lifetime(seconds(std::numeric_limits<int64_t>::min()), seconds(60)), true},
      {"skew larger than everything",
       Expiry::At(std::chrono::sys_seconds(seconds(0)), seconds(std::numeric_limits<int64_t>::max())),
       true},
      {"lifetime shorter than the skew", Expiry::Lifetime(seconds(30), seconds(60)), true},
  };
  for (const auto& c : cases) {
    utils::FakeClock clock(kT0);
    CountingFetch fetch{&clock, {}, [&] { return c.expiry; }};
    TokenSource source(fetch.Fn(), Resolution::kSeconds, &clock, [] {});
    ASSERT_TRUE(source.Get()) << c.name;
    clock.Advance(kExpiredOnArrivalFloor + seconds(1));  // past what a token is held at least
    ASSERT_TRUE(source.Get()) << c.name;
    EXPECT_EQ(fetch.calls, c.fetch_again ? 2 : 1) << c.name;
  }
}

// A product whose clock runs ahead, or that names lifetimes no longer than the skew, hands out
// tokens that arrive already expired. Each is used for the floor from the moment its answer
// was read, so a thousand calls over 100 s log in twice, not a thousand times; the source
// notes it once. A token with a proper future expiry is not held past it.
TEST(TokenSourceTest, TokenExpiredOnArrivalIsUsedForTheFloorOverManyCalls) {
  const struct {
    std::string name;
    Resolution resolution;
    nanoseconds takes;
    Expiry expiry;
    int notices;  // 0: the token does not arrive expired
  } cases[] = {
      {"validity 0", Resolution::kExact, {}, Expiry::Lifetime(seconds(0)), 1},
      {"lifetime under the skew", Resolution::kSeconds, {},
       Expiry::Lifetime(seconds(30), seconds(60)), 1},
      {"negative lifetime", Resolution::kSeconds, {}, Expiry::Lifetime(seconds(-5)), 1},
      {"product clock behind: expiry an hour in the past", Resolution::kSeconds, {},
       Expiry::At(std::chrono::sys_seconds(seconds(1'700'000'000 - 3600)), seconds(60)), 1},
      {"expiry within the skew", Resolution::kSeconds, {},
       Expiry::At(std::chrono::sys_seconds(seconds(1'700'000'030)), seconds(60)), 1},
      {"fixed lifetime shorter than the login", Resolution::kExact, seconds(3),
       Expiry::FromStart(seconds(2)), 1},
      {"lifetime just past the skew: renewed at its own instant", Resolution::kSeconds, {},
       Expiry::Lifetime(seconds(61), seconds(60)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::FakeClock clock(kT0);
    CountingFetch fetch{&clock, c.takes, [&] { return c.expiry; }};
    int notices = 0;
    TokenSource source(fetch.Fn(), c.resolution, &clock, [&] { ++notices; });

    ASSERT_EQ(*source.Get(), "t1");
    const auto read = clock.Now();
    if (c.notices == 0) {
      clock.Advance(seconds(2));
      EXPECT_EQ(*source.Get(), "t2");
      EXPECT_EQ(notices, 0);
      continue;
    }
    EXPECT_EQ(source.RenewAt(), read + kExpiredOnArrivalFloor);
    std::vector<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
      clock.Advance(milliseconds(100));
      auto token = source.Get();
      ASSERT_TRUE(token);
      if (seen.empty() || seen.back() != *token) seen.push_back(*token);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(fetch.calls, 2);
    EXPECT_EQ(notices, c.notices);  // once per source, not once per token
  }
}

// A refusal of a token that arrived expired lets the caller log in once more and send again;
// parallel callers refused with it cause one login. A refusal of a token that the product
// declared valid changes nothing, as before.
TEST(TokenSourceTest, RefusalOfATokenExpiredOnArrivalForcesOneNewFetch) {
  utils::FakeClock clock(kT0);
  bool expired = true;
  CountingFetch fetch{&clock, {}, [&] {
                        return expired ? Expiry::Lifetime(seconds(0))
                                       : Expiry::Lifetime(seconds(3600), seconds(60));
                      }};
  TokenSource source(fetch.Fn(), Resolution::kSeconds, &clock, [] {});
  ASSERT_EQ(*source.Get(), "t1");
  EXPECT_FALSE(source.Refused("other"));
  EXPECT_EQ(*source.Get(), "t1");

  auto seen = SixteenCallers(source, [&]() -> utils::Status {
    if (!source.Refused("t1")) return utils::Fail("refusal of t1 not taken");
    return {};
  });
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(fetch.calls, 2);
  EXPECT_EQ(*seen, std::vector<std::string>(16, "t2"));
  EXPECT_TRUE(source.Refused("t1"));  // a late caller refused with t1 sends again with t2
  EXPECT_EQ(*source.Get(), "t2");
  EXPECT_EQ(fetch.calls, 2);

  expired = false;  // t3 is declared valid for an hour
  ASSERT_TRUE(source.Refused("t2"));
  ASSERT_EQ(*source.Get(), "t3");
  EXPECT_FALSE(source.Refused("t3"));
  EXPECT_TRUE(source.Refused("t2"));  // the expired one before t3: send again with t3
  EXPECT_EQ(*source.Get(), "t3");
  EXPECT_EQ(fetch.calls, 3);
}

TEST(TokenSourceTest, FailedFetchKeepsTheOldTokenAndTheNextCallTriesAgain) {
  utils::FakeClock clock(kT0);
  int calls = 0;
  TokenSource source(
      [&]() -> utils::Result<Token> {
        ++calls;
        if (calls == 2) return utils::Fail("error retrieving access token: 503 Service Unavailable");
        return Token{"t" + std::to_string(calls), Expiry::Lifetime(seconds(120), seconds(60))};
      },
      Resolution::kSeconds, &clock);
  ASSERT_EQ(*source.Get(), "t1");
  const auto renew_at = source.RenewAt();

  clock.Advance(seconds(61));
  auto failed = source.Get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "error retrieving access token: 503 Service Unavailable");
  EXPECT_EQ(source.RenewAt(), renew_at);

  EXPECT_EQ(*source.Get(), "t3");
  EXPECT_EQ(calls, 3);
}

// The run registers a fetched token as a secret only up to the bound of handed-out values:
// a longer one fails the fetch with the bound's error, is not registered (a text that holds it
// is shown as it is) and is not kept (the next call fetches again); one at the bound is taken.
TEST(TokenSourceTest, TokenPastTheHandedOutBoundIsRefusedWhole) {
  const struct {
    size_t size;
    bool taken;
  } cases[] = {{utils::kMaxHandedOutBytes, true}, {utils::kMaxHandedOutBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    utils::SecretScope scope;
    std::string value;
    for (int i = 0; value.size() < c.size; ++i) value += "tok-" + std::to_string(i) + ".";
    value.resize(c.size);
    utils::FakeClock clock(kT0);
    int calls = 0;
    TokenSource source(
        [&]() -> utils::Result<Token> {
          ++calls;
          return Token{value, Expiry::Lifetime(seconds(3600))};
        },
        Resolution::kSeconds, &clock);
    const std::string echoed = "Authorization: Bearer " + value + "\n";

    auto token = source.Get();
    if (c.taken) {
      ASSERT_TRUE(token) << token.error().Text();
      EXPECT_EQ(*token, value);
      EXPECT_EQ(utils::Redact(echoed), "Authorization: Bearer [redacted]\n");
      continue;
    }
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Text(),
              "value handed out by the product is larger than the bound of 65536 bytes "
              "(65537 bytes)");
    EXPECT_EQ(utils::Redact(echoed), echoed);
    EXPECT_FALSE(source.RenewAt());
    EXPECT_FALSE(source.Get());
    EXPECT_EQ(calls, 2);
  }
}

TEST(TokenSourceTest, SixteenParallelCallersOneFetchPerExpiry) {
  utils::FakeClock clock(kT0);
  CountingFetch fetch{&clock, {}, [] { return Expiry::Lifetime(seconds(300), seconds(60)); }};
  TokenSource source(fetch.Fn(), Resolution::kSeconds, &clock);

  for (int round = 1; round <= 3; ++round) {
    // All sixteen find the same expired token.
    auto seen = SixteenCallers(source, [] { return utils::Status(); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(fetch.calls, round);
    EXPECT_EQ(*seen, std::vector<std::string>(16, "t" + std::to_string(round)));
    clock.Advance(seconds(241));  // past the renewal instant
  }
}

TEST(TokenSourceTest, InvalidateForcesOneNewFetch) {
  utils::FakeClock clock(kT0);
  CountingFetch fetch{&clock, {}, [] { return Expiry::Lifetime(seconds(3600), seconds(60)); }};
  TokenSource source(fetch.Fn(), Resolution::kSeconds, &clock);
  ASSERT_EQ(*source.Get(), "t1");

  source.Invalidate();
  EXPECT_FALSE(source.RenewAt());
  EXPECT_EQ(*source.Get(), "t2");

  // Sixteen callers refused with "t2": the first invalidation counts, the others find that
  // the token has changed (or is already due) and use the new one.
  auto seen = SixteenCallers(source, [&] {
    source.Invalidate("t2");
    return utils::Status();
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(fetch.calls, 3);
  EXPECT_EQ(*seen, std::vector<std::string>(16, "t3"));

  source.Invalidate("t2");  // a refusal of an older token changes nothing
  EXPECT_EQ(*source.Get(), "t3");
  EXPECT_EQ(fetch.calls, 3);
}

TEST(TokenSourceTest, DecodeTokenAnswer) {
  auto good = DecodeTokenAnswer(
      R"({"Access_Token":"abc","token_type":"bearer","expires_in":3600,"expires_on":1700003600})");
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->access_token, "abc");
  EXPECT_EQ(good->token_type, "bearer");
  EXPECT_EQ(good->expires_in, 3600);
  EXPECT_EQ(good->expires_on, 1700003600);

  auto empty = DecodeTokenAnswer("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->access_token, "");
  EXPECT_EQ(empty->expires_in, 0);

  // Answers that fail to decode: the error names the fault, never a value of the answer.
  const std::string bodies[] = {
      R"({"access_token":"tok-S3CRET","expires_in":"tok-S3CRET"})",
      R"({"access_token":"tok-S3CRET","expires_in":99999999999999999999999})",
      R"({"access_token":"tok-S3CRET","expires_in":3600)",
      R"({"access_token":"tok-S3CRET" "expires_in":3600})",
      R"(tok-S3CRET)",
  };
  for (const auto& body : bodies) {
    auto got = DecodeTokenAnswer(body);
    ASSERT_FALSE(got) << body;
    EXPECT_NE(got.error().Text(), "") << body;
    EXPECT_EQ(got.error().Text().find("S3CRET"), std::string::npos) << got.error().Text();
  }
}

// The whole way of a login over the wire: the token and the credentials reach neither the
// error of a broken answer nor a debug value.
TEST(TokenSourceTest, NoSecretInErrorsOrDebugValues) {
  auto server = httpfake::StartServer();
  ASSERT_TRUE(server);
  server->On("POST", "/token", [](const httpfake::RecordedRequest&) {
    return httpfake::Answer{.status = 200,
                            .body = R"({"access_token":"tok-S3CRET","expires_in":"3600)"};
  });
  const std::string client_id = "client-ID-42";
  const std::string secret = "pa55-SECRET-word";
  utils::RecordingSleeper sleeper;

  TokenSource source(
      [&]() -> utils::Result<Token> {
        http::RequestConfig config{
            .Method = "POST",
            .URL = server->Url("/token"),
            .Body = std::map<std::string, json::Value>{{"grant_type", "client_credentials"}},
            .Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                        {"Authorization", BasicAuthorization(client_id, secret)}}};
        auto resp = http::GetHttpClient(config, {.sleeper = &sleeper})->Do();
        if (!resp) return utils::Fail(utils::WrapErr(resp.error()));
        auto answer = DecodeTokenAnswer(resp->body);
        if (!answer) return utils::Fail(utils::WrapErr(answer.error()));
        return Token{answer->access_token, Expiry::Lifetime(seconds(answer->expires_in))};
      },
      Resolution::kSeconds);

  auto token = source.Get();
  ASSERT_FALSE(token);
  const std::string text = token.error().Text();
  EXPECT_NE(text.find("Error: json: invalid JSON text"), std::string::npos) << text;
  for (const std::string& secret_part :
       {std::string("S3CRET"), client_id, secret, Base64Encode(client_id + ":" + secret)}) {
    EXPECT_EQ(text.find(secret_part), std::string::npos) << secret_part << " in " << text;
  }
  ASSERT_EQ(server->RequestCount(), 1u);
  EXPECT_EQ(server->Requests()[0].Header("Authorization"),
            "Basic " + Base64Encode(client_id + ":" + secret));

  // Handed as debug data by mistake, a token answer or token shows no value either.
  TokenAnswer answer{.access_token = "tok-S3CRET"};
  Token held{"tok-S3CRET", Expiry::Lifetime(seconds(60))};
  const std::string debug =
      utils::WrapErrWithDebug(utils::Error("x"), answer, held).Text();
  EXPECT_EQ(debug.find("S3CRET"), std::string::npos) << debug;
}

}  // namespace
}  // namespace kit
