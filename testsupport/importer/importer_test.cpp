/*
 * Runs a small REST importer against a scripted product and uses it to check the test harness
 * itself: replayed answers, faults, the answer bound, the leak search and the restoring of
 * process-wide settings. A test gives the harness the hub's settings and the resume date, adds the
 * product's routes, and only then calls Run, whose Outcome holds what reached the hub. The
 * importer gathers all pages before it sends once, so a listing that fails leaves no upload
 * behind. Harnesses change global state, so the tests that check its return put one in an inner
 * scope and look again after it.
 */
#include "testsupport/importer/importer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/http/hub.h"
#include "agent/http/request.h"
#include "agent/sqlDrivers/sqlDrivers.h"
#include "base/json/json.h"
#include "base/utils/clock.h"
#include "testsupport/importer/hostile.h"

namespace importertest {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A small product API: pages of finished jobs, linked by "next".
struct DemoJob {
  std::string Id;
  std::string Policy;
  std::string State;
  // Start and end are passed on unconverted as the session's times, so the fixtures must hold them
  // in the hub's own form, such as 1714600000.
  int64_t Started = 0;
  int64_t Ended = 0;
  int64_t Bytes = 0;
  std::vector<std::string> Hosts;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &DemoJob::Id), json::Field("policy", &DemoJob::Policy),
        json::Field("state", &DemoJob::State), json::Field("started", &DemoJob::Started),
        json::Field("ended", &DemoJob::Ended), json::Field("bytes", &DemoJob::Bytes),
        json::Field("hosts", &DemoJob::Hosts));
  }
};

struct DemoPage {
  std::vector<DemoJob> Items;
  // Absent and empty both mean the last page; Execute tests for either.
  std::optional<std::string> Next;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("items", &DemoPage::Items),
                           json::Field("next", &DemoPage::Next));
  }
};

// An importer of that API through the REST helper: the window's jobs become job sessions, each
// policy and host a policy.
class DemoExecutor final : public imports::ToolExecutor {
 public:
  // Sends nothing until the last page has been read. An error on any page returns before the call
  // of send, which is why the fault cases expect zero uploads.
  utils::Status Execute(repositories::ToolSetting, const http::RetrieveConnectionParamsResponse& p,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone&, const imports::SendDataToServer& send) const override {
    const auto& settings = p.Result.Settings;
    // A key that the hub did not set reads as an empty string, so a run without a token still
    // sends an Authorization header, just with nothing after the scheme.
    auto setting = [&](const std::string& key) {
      auto it = settings.find(key);
      return it == settings.end() ? std::string() : it->second;
    };
    // One retry means at most two attempts per page. ProductFaults relies on this: a fault that
    // persists shows exactly one wait.
    http::RequestConfig config{
        .Method = "GET",
        .URL = setting("url") + "/api/v1/jobs",
        .QueryParams = httpclient::Values{{"from", {startDate}}, {"to", {endDate}}},
        .Headers = {{"Authorization", "Bearer " + setting("token")}},
        .Retries = 1};
    std::vector<utils::JobSession> sessions;
    std::vector<utils::Policy> policies;
    // Lives outside the page loop so that a policy and host pair is listed once even when it
    // recurs in another job or on a later page.
    std::set<std::pair<std::string, std::string>> seen;
    // The cap keeps a product whose next links never end from holding the run: if the tenth page
    // still has a link, the listing fails and nothing is sent.
    for (int page = 0; page < 10; ++page) {
      auto resp = http::GetHttpClient(config)->Do();
      if (!resp) return utils::Fail(resp.error());
      // An answer with an error status is still an answer, so Do succeeds and the status has to be
      // checked here. Only the number goes into the error, not the body, which may echo the
      // request.
      if (resp->status != 200) {
        return utils::Fail("listing jobs: status " + std::to_string(resp->status));
      }
      auto decoded = json::Unmarshal<DemoPage>(resp->body);
      if (!decoded) return utils::Fail(decoded.error());
      for (const auto& job : decoded->Items) {
        std::vector<utils::JobSessionAsset> assets;
        for (const auto& host : job.Hosts) {
          assets.push_back({host});
          if (seen.insert({job.Policy, host}).second) policies.push_back({job.Policy, host});
        }
        // Any state other than exactly "Succeeded" counts as failed. The size travels as decimal
        // text, so 1048576 bytes become "1048576".
        sessions.push_back({.PolicyName = job.Policy,
                            .Status = job.State == "Succeeded" ? "success" : "failed",
                            .StartTime = job.Started,
                            .EndTime = job.Ended,
                            .Size = std::to_string(job.Bytes),
                            .SessionId = job.Id,
                            .Level = "full",
                            .Type = "backup",
                            .Assets = utils::AssetsJson(assets),
                            .Logs = utils::LogsJson({})});
      }
      // The empty third argument is the restores, hence "Restores: 0" in the totals. The result of
      // send becomes the result of the whole run.
      if (!decoded->Next || decoded->Next->empty()) return send(sessions, policies, {});
      config.URL = *decoded->Next;
      // The next link carries its own cursor, so the window's parameters are dropped; the replay
      // test expects the second query to be "cursor=c2" and nothing more. Headers stay, so the
      // token goes with every page.
      config.QueryParams.reset();
    }
    return utils::Fail("listing jobs did not end");
  }
};

// The short attempt timeout lets the stalled case, which holds its answer for 10 s, give up after
// half a second per attempt.
Options DemoOptions() {
  return {.tool = "Avamar",
          .version = "19",
          .executor = std::make_shared<DemoExecutor>(),
          .testdata = PLV_TEST_DATA_DIR,
          .attempt_timeout = 500ms};
}

// The start must equal the ResumeDate that the tests set, or the route is not hit. Colons are
// written plainly here although the request carries them as %3A.
constexpr char kFirstPage[] = "/api/v1/jobs?from=2024-05-01T10:00:00Z&to=2024-05-02T11:50:00Z";

TEST(ImporterHarnessTest, ReplayedAnswersReachTheHubsDecryptedRows) {
  Harness h(DemoOptions());
  h.Settings({{"url", h.Product().Url()}, {"token", "t-123"}}).ResumeDate("2024-05-01T10:00:00Z");
  h.Product().On("GET", kFirstPage, "jobs_page1.json");
  h.Product().On("GET", "/api/v1/jobs?cursor=c2", "jobs_page2.json");

  Outcome out = h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.error, "");
  // Two pages were read, yet there is one upload, because the importer sends once at the end.
  EXPECT_EQ(out.uploads, 1);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.hub.size(), 3u);  // settings, upload, report

  // The rows are not in order of time: within "Nightly VMs" the failed job comes before the
  // successful one that started earlier. The 0 after "full" is a member that the importer does not
  // set.
  const std::vector<utils::JobSession> want_sessions = {
      {"Hourly <SQL>", "success", 1714620000, 1714620060, "1048576", "job-7003", "full", 0,
       "backup", R"([{"name":"sql-01"}])", "[]"},
      {"Nightly VMs", "failed", 1714610000, 1714610300, "0", "job-7002", "full", 0, "backup",
       R"([{"name":"vm-web-02"}])", "[]"},
      {"Nightly VMs", "success", 1714600000, 1714603600, "5368709120", "job-7001", "full", 0,
       "backup", R"([{"name":"vm-web-01"},{"name":"vm-db-01"}])", "[]"},
  };
  // The three jobs name four different hosts, giving one pair for the hourly policy and three for
  // the nightly one.
  const std::vector<utils::Policy> want_policies = {
      {"Hourly <SQL>", "sql-01"},
      {"Nightly VMs", "vm-db-01"},
      {"Nightly VMs", "vm-web-01"},
      {"Nightly VMs", "vm-web-02"},
  };
  EXPECT_EQ(out.job_sessions, want_sessions);
  EXPECT_EQ(out.policies, want_policies);
  EXPECT_TRUE(out.restores.empty());
  EXPECT_THAT(out.MessageTexts(),
              ::testing::Contains("Total Job Sessions: 3, Policies: 4, Restores: 0, Assets: 4"));

  // What the product saw: the window in the query, the token, and the next link followed.
  auto requests = h.Product().Requests();
  // Stops the test here if the count is off, since both elements are indexed below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v1/jobs");
  EXPECT_EQ(requests[0].query, "from=2024-05-01T10%3A00%3A00Z&to=2024-05-02T11%3A50%3A00Z");
  EXPECT_EQ(requests[0].Header("Authorization").value_or(""), "Bearer t-123");
  EXPECT_TRUE(requests[0].tls);
  EXPECT_EQ(requests[1].query, "cursor=c2");
  // No wait was recorded, so neither page needed a retry.
  EXPECT_TRUE(h.Sleeper().Sleeps().empty());

  // Where a text shows up after the run: the totals went to the hub's report; the token,
  // which the importer only sends to the product, nowhere.
  EXPECT_THAT(h.WhereMentioned(out, "Total Job Sessions: 3"), ::testing::Contains("hub report"));
  EXPECT_THAT(h.WhereMentioned(out, "t-123"), ::testing::IsEmpty());
}

// The scripted faults: what reaches the importer and how the run ends.
TEST(ImporterHarnessTest, ProductFaults) {
  struct Case {
    std::string name;
    // Must hold at least one reply unless unmatched is set, because the loop below reads element 0
    // unconditionally.
    std::vector<httpfake::Reply> first_page;  // the replies in turn
    bool unmatched = false;                   // no route for the first page at all
    bool succeeded;
    std::vector<std::chrono::nanoseconds> sleeps;  // the REST helper's waits
    // Compared as a part of the error and only for failing cases. Texts with the product's address
    // stop before the port, which is not fixed.
    std::string error;
  };
  using httpfake::Reply;
  // Dropped, truncated and stalled answers are retried after one 500 ms wait, while a complete
  // answer is final whatever its status, so 503 and 404 show no wait.
  const std::vector<Case> cases = {
      {"dropped, then answered", {Reply::Drop(), "jobs_page1.json"}, false, true, {500ms}, ""},
      {"status", {Reply::Status(503, "busy")}, false, false, {}, "listing jobs: status 503"},
      {"truncated body",
       {Reply("jobs_page1.json").Truncate(20)},
       false,
       false,
       {500ms},
       "GET https://127.0.0.1:"},
      {"stalled", {Reply::Stall(10s)}, false, false, {500ms}, "GET https://127.0.0.1:"},
      {"unknown route", {}, true, false, {}, "listing jobs: status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(DemoOptions());
    h.Settings({{"url", h.Product().Url()}}).ResumeDate("2024-05-01T10:00:00Z");
    if (c.unmatched) {
      h.AllowUnmatched();
    } else {
      // Held by reference so that Then extends the route registered with the product and not a
      // copy of it.
      auto& route = h.Product().On("GET", kFirstPage, c.first_page[0]);
      for (size_t i = 1; i < c.first_page.size(); ++i) route.Then(c.first_page[i]);
    }
    // Routed in every case, but asked for only when the first page was read successfully.
    h.Product().On("GET", "/api/v1/jobs?cursor=c2", "jobs_page2.json");

    Outcome out = h.Run();
    EXPECT_EQ(out.succeeded, c.succeeded) << out.printed;
    EXPECT_EQ(h.Sleeper().Sleeps(), c.sleeps);
    EXPECT_EQ(out.uploads, c.succeeded ? 1 : 0);
    EXPECT_EQ(out.status, c.succeeded ? 1 : 2);
    if (c.succeeded) {
      EXPECT_EQ(out.job_sessions.size(), 3u);
      continue;
    }
    EXPECT_THAT(out.error, HasSubstr(c.error));
    // The last message is read next, and calling back on an empty list would be undefined.
    ASSERT_FALSE(out.messages.empty());
    EXPECT_EQ(out.messages.back().Severity, 3);
    EXPECT_THAT(out.messages.back().Message, HasSubstr(c.error));
    EXPECT_EQ(h.Product().Unmatched().size(), c.unmatched ? 1u : 0u);
  }
}

// Hostile products: an answer past the run's bound ends the run at once (it is not asked
// for again), naming the bound; a product that echoes every request answers through the
// catch-all, so nothing counts as unmatched. The bound is the production one again afterwards.
TEST(ImporterHarnessTest, AnswerBoundAndEchoingProduct) {
  {
    Options options = DemoOptions();
    // 64 << 10 is 65536, the number that the error below must name.
    options.answer_bound = 64 << 10;
    Harness h(options);
    EXPECT_EQ(http::DefaultClientSettings().max_answer_bytes, 64u << 10);
    h.Settings({{"url", h.Product().Url()}}).ResumeDate("2024-05-01T10:00:00Z");
    // 1 << 20 bytes is sixteen times the bound. A chunked answer does not announce its length, so
    // the excess can only be noticed while reading.
    h.Product().On("GET", kFirstPage, httpfake::Reply::Huge(1 << 20).Chunked());
    Outcome out = h.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_THAT(out.error, HasSubstr("answer from " + h.Product().Url("/api/v1/jobs") +
                                     " is larger than the bound of 65536 bytes"));
    // No wait and a single request together show that the importer's one retry was not used.
    EXPECT_TRUE(h.Sleeper().Sleeps().empty());
    EXPECT_EQ(h.Product().Requests().size(), 1u);
    EXPECT_EQ(out.uploads, 0);
  }
  // The inner scope has ended and destroyed its harness, which is what brings the old bound back.
  EXPECT_EQ(http::DefaultClientSettings().max_answer_bytes, httpclient::kDefaultMaxAnswerBytes);

  Harness h(DemoOptions());
  h.Settings({{"url", h.Product().Url()}, {"token", "t-123"}}).ResumeDate("2024-05-01T10:00:00Z");
  h.Product().OnAnyRequest(httpfake::Reply::Echo(400));
  Outcome out = h.Run();
  EXPECT_FALSE(out.succeeded);
  EXPECT_THAT(out.error, HasSubstr("listing jobs: status 400"));
  EXPECT_TRUE(h.Product().Unmatched().empty());
  EXPECT_EQ(h.Product().Requests().size(), 1u);
}

// Leaks looks for a secret in every form it may travel in, escapes undone; the escaped echo
// gives a request back in such forms only.
TEST(ImporterHarnessTest, LeaksReadsThroughEscapes) {
  Harness h(DemoOptions());
  const std::string secret = HostileCredential("tok");
  EXPECT_EQ(secret, "tok/k+y=&<\xC3\xA9\xF0\x9D\x92\x9C");
  httpfake::RecordedRequest request;
  request.method = "GET";
  request.target = "/api/v1/jobs";
  request.headers = {{"Authorization", "Bearer " + secret}};
  const std::string echo = httpfake::Answer::Echo(400, request, httpfake::EchoShape::kEscaped).body;
  // The same request comes back twice, first as a JSON string and then percent-encoded, so the
  // secret is never there in plain form.
  EXPECT_EQ(echo,
            "echo: \"GET \\/api\\/v1\\/jobs HTTP\\/1.1\\nAuthorization: Bearer "
            "tok\\/k+y=\\u0026\\u003c\\u00E9\\uD835\\uDC9C\\n\\n\"\n"
            "form: GET%20%2fapi%2fv1%2fjobs%20HTTP%2f1%2e1%0aAuthorization%3a%20Bearer%20"
            "tok%2fk%2by%3d%26%3c%c3%a9%f0%9d%92%9c%0a%0a\n");
  struct Case {
    std::string printed;
    std::string first;  // the first leak found; empty: none
  };
  // The number after # is the secret's index in the list given to Leaks. Escapes may be nested,
  // and each layer undone is named, as in "(JSON, JSON)". Hex digits match in either case. The
  // last row lacks the secret's final character and so is no leak.
  const Case cases[] = {
      {"a " + secret, "secret #0 in printed output"},
      {"Basic dG9rL2sreT0mPMOp8J2SnA", "secret #0 in printed output"},  // Base64url
      {R"(tok\/k+y=\u0026\u003C\u00e9\ud835\udc9c)", "secret #0 in printed output (JSON)"},
      {R"(tok\\/k+y=\\u0026\\u003c\\u00e9\\ud835\\udc9c)",
       "secret #0 in printed output (JSON, JSON)"},
      {"tok%2fk%2By%3d%26%3c%c3%a9%F0%9d%92%9c", "secret #0 in printed output (percent)"},
      {"tok/k+y=&amp;&lt;&#233;&#x1D49C;", "secret #0 in printed output (XML)"},
      {echo, "secret #0 in printed output (JSON)"},
      {"tok/k+y=&<\xC3\xA9 [redacted]", ""},
  };
  for (const auto& c : cases) {
    Outcome out;
    // No run takes place; only the printed text is filled in, so that is the one place a leak can
    // be reported from the outcome.
    out.printed = c.printed;
    const std::vector<std::string> leaks = Leaks(h, out, {secret});
    EXPECT_EQ(leaks.empty() ? "" : leaks.front(), c.first) << c.printed;
  }
  Outcome out;
  out.printed = echo;
  // The table looked only at the first leak, which for the echo was the JSON form; the percent
  // form must be reported as well.
  EXPECT_THAT(Leaks(h, out, {secret}),
              ::testing::Contains("secret #0 in printed output (percent)"));
}

// The harness owns what it changes in the process and puts it back.
TEST(ImporterHarnessTest, RestoresProcessWideSettings) {
  // These are copies, taken before any harness exists, because the globals themselves are
  // overwritten below.
  const std::string url = variables::GUrl, path = variables::GPATH, mode = variables::GMode;
  const std::string ca = http::DefaultClientSettings().ca_file;
  const utils::Zone zone = utils::Zone::Local();
  {
    Options options = DemoOptions();
    options.local_zone = utils::Zone::Fixed("X", 3600);
    Harness h(options);
    EXPECT_NE(variables::GPATH, path);
    EXPECT_EQ(variables::GUrl, h.Hub().Url());
    EXPECT_EQ(http::DefaultClientSettings().ca_file, h.CaFile());
    EXPECT_EQ(utils::GlobalClock().Now(), std::chrono::system_clock::time_point(kNow));
    EXPECT_EQ(utils::Zone::Local(), utils::Zone::Fixed("X", 3600));
    // The sleep goes to the harness: it is recorded, and the clock moves forward by exactly 30 s
    // from kNow.
    utils::GlobalSleeper().Sleep(30s);
    EXPECT_EQ(h.Sleeper().Sleeps(), std::vector<std::chrono::nanoseconds>{30s});
    EXPECT_EQ(utils::GlobalClock().Now(), std::chrono::system_clock::time_point(kNow + 30s));

    // The SQL drivers are the scripted fake.
    h.Sql().On("SELECT 1", {.columns = {"one"}, .rows = {{int64_t{1}}}});
    auto driver = sqlDrivers::Get("postgres");
    ASSERT_TRUE(driver) << driver.error().Text();
    ASSERT_TRUE((*driver)->Connect());
    size_t rows = 0;
    ASSERT_TRUE((*driver)->Query("SELECT 1", {}, [&](driver::Rows& r) {
      // The count is taken inside the callback, while the rows are at hand, and checked after the
      // query.
      rows = r.RowCount();
      return utils::Status();
    }));
    EXPECT_EQ(rows, 1u);
    // Only the query counts as a call; the Connect before it adds none.
    EXPECT_EQ(h.Sql().Calls().size(), 1u);
  }
  EXPECT_EQ(variables::GUrl, url);
  EXPECT_EQ(variables::GPATH, path);
  EXPECT_EQ(variables::GMode, mode);
  EXPECT_EQ(http::DefaultClientSettings().ca_file, ca);
  EXPECT_EQ(utils::Zone::Local(), zone);
  // A clock left faked would still stand near kNow, so a time more than a year later shows that
  // the real one is back. This needs a machine whose date is set that far past kNow.
  EXPECT_GT(utils::GlobalClock().Now(), std::chrono::system_clock::time_point(kNow + 24h * 365));
  auto driver = sqlDrivers::Get("postgres");
  ASSERT_TRUE(driver);
  // The driver's type is enough to tell that the fake is gone; connecting would need a real
  // server.
  EXPECT_EQ(dynamic_cast<fakesql::FakeSQLDriver*>(driver->get()), nullptr);
}

}  // namespace
}  // namespace importertest
