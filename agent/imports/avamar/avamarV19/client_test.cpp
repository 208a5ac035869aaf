// The Avamar client against a replayed Avamar REST API over TLS.
#include "agent/imports/avamar/avamarV19/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/http/request.h"
#include "agent/imports/kit/token_source.h"
#include "agent/utils/logs.h"
#include "agent/variables/variables.h"
#include "base/utils/clock.h"
#include "testsupport/httpfake/replay.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importdb/tempbase.h"
#include "testsupport/importer/checks.h"
#include "testsupport/temp/temp.h"

namespace avamarV19 {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kUser[] = "backup-reader";
// Holds a space, "@", "&" and "=", so the login test fails if the form body is not encoded.
constexpr char kPassword[] = "P@ss w0rd&=1";
constexpr char kClientId[] = "kestrum-agent";
constexpr char kClientSecret[] = "cl1ent-S3cret";
constexpr char kToken[] = "eyJhbGciOiJSUzI1NiJ9.YXOdcGSgGVK2LF9dZExh.c2lnbmF0dXJl";
constexpr char kGroupsQuery[] = "filter=type%3D%3DREGULAR%2Ctype%3D%3DREPLICATE&recursive=yes&size=20";
constexpr char kReport[] = "/api/v1/activities/reports/generate-activity-report";
constexpr char kReplicationReport[] = "/api/v1/activities/reports/generate-replication-activity-report";
constexpr char kFrom[] = "2024-05-01T13:00:00.000Z";
constexpr char kTo[] = "2024-05-02T12:50:00.000Z";
// 2024-05-02 13:00:00 UTC.
constexpr std::chrono::sys_seconds kNow{std::chrono::seconds(1714654800)};

// Builds the target of a paged request: Paged("/api/v1/x", 0) is
// "/api/v1/x?page=0&recursive=yes&size=20". The client sends its query sorted by name, so an extra
// query fits here only if its names sort before "page", as "filter" does.
std::string Paged(const std::string& path, int page, const std::string& query = "") {
  return path + "?" + (query.empty() ? "" : query + "&") + "page=" + std::to_string(page) +
         "&recursive=yes&size=20";
}

// Waits of whole and half seconds are exact in a double, so the tests can compare these vectors
// with ==.
std::vector<double> Seconds(const std::vector<std::chrono::nanoseconds>& waits) {
  std::vector<double> out;
  for (auto w : waits) out.push_back(std::chrono::duration<double>(w).count());
  return out;
}

// Gives each test a temporary folder, a certificate authority, a replay server and a fake clock
// with a recording sleeper. The http defaults and the log stack are process-wide, so SetUp
// prepares them and TearDown puts them back or empties them. Some tests replace product_ midway to
// start again with no routes and no recorded requests.
class AvamarClientTest : public ::testing::Test {
 protected:
  // The steps build on each other: the authority's files go into the folder, the http defaults
  // then trust that authority, and the server starts with a certificate from it.
  void SetUp() override {
    auto dir = temp::Dir::Create();
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto ca = httpfake::TestCa::Create(dir_->path(), "product");
    ASSERT_TRUE(ca);
    ca_ = *ca;
    // Has to be read before the defaults change, since TearDown restores this copy for the tests
    // that follow.
    saved_ = http::DefaultClientSettings();
    http::ClientSettings settings = saved_;
    settings.ca_file = ca_.ca_file;
    http::SetDefaultClientSettings(settings);
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product) << product.error().Text();
    product_ = std::move(*product);
    // Some tests expect exactly one log entry, so entries left by earlier work must be gone.
    utils::ClearLogStack();
  }
  void TearDown() override {
    http::SetDefaultClientSettings(saved_);
    utils::ClearLogStack();
  }

  // Always puts in the fixture's clock and sleeper, so a test can set max_pages or timeout but not
  // those two. The address is taken from product_ at this moment; a test that replaces the server
  // has to do so before this call.
  std::unique_ptr<AvamarClient> NewClient(ClientOptions options = {}) {
    options.clock = &clock_;
    options.sleeper = &sleeper_;
    return std::make_unique<AvamarClient>(
        Config{product_->Url("/api"), kUser, kPassword, kClientId, kClientSecret}, options);
  }
  httpfake::Replayer& P() { return *product_; }
  void Token(Reply reply = "token.json") { P().On("POST", "/api/oauth/token", std::move(reply)); }
  // Routes three pages to groups_p0.json, groups_p1.json and groups_p2.json. The third is the one
  // that says "last".
  void Groups() {
    for (int page = 0; page < 3; ++page) {
      P().On("GET", Paged("/api/v1/groups", page, "filter=type%3D%3DREGULAR%2Ctype%3D%3DREPLICATE"),
             "groups_p" + std::to_string(page) + ".json");
    }
  }
  // The targets of every request except the logins, in the order received. The target includes the
  // query, while the path used for the filter does not.
  std::vector<std::string> ApiTargets() {
    std::vector<std::string> out;
    for (const auto& r : P().Requests()) {
      if (r.path != "/api/oauth/token") out.push_back(r.target);
    }
    return out;
  }
  // Looks for the password both as typed and as it starts in the form body, and for the token both
  // whole and by its middle part, so a shortened token is noticed as well.
  static void ExpectNoSecrets(const std::string& text) {
    for (const char* secret : {kPassword, "P%40ss", kClientSecret, kToken, "YXOdcGSgGVK2LF9dZExh"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }

  std::optional<temp::Dir> dir_;
  // The run's log files (a token that arrives expired is noted there) go to a folder of the test.
  repositories::testing::TempBase base_;
  httpfake::TestCa ca_;
  http::ClientSettings saved_;
  std::unique_ptr<httpfake::Replayer> product_;
  // Stands ahead of sleeper_, which keeps its address: built first, destroyed last.
  utils::FakeClock clock_{kNow};
  utils::RecordingSleeper sleeper_{&clock_};
};

// Pins the exact bytes of a login and of a paged list, then the rows that come out.
TEST_F(AvamarClientTest, TokenAndGroupsRequests) {
  Token();
  Groups();
  auto client = NewClient();
  auto groups = client->GetPolicies();
  ASSERT_TRUE(groups) << groups.error().Text();
  // "last" comes on the third page, though every page says there is one page in all.
  EXPECT_THAT(*groups, ElementsAre(policyItem{"GROUP-daily-0001", "Daily", "/", "DATASET-daily", "REGULAR"},
                                   policyItem{"GROUP-weekly-0002", "Weekly", "/clients", "DATASET-weekly", "REGULAR"},
                                   policyItem{"g hv/1", "HyperV", "/hv", "DATASET-hyperv", "REPLICATE"}));

  auto token = P().RequestsTo("POST", "/api/oauth/token");
  // Three pages go out on a single login, because the token is kept between requests.
  ASSERT_EQ(token.size(), 1u);
  // The fields are sorted by name. The client's id and secret are not among them; they travel in
  // the Authorization header.
  EXPECT_EQ(token[0].body, "grant_type=password&password=P%40ss+w0rd%26%3D1&scope=write&username=backup-reader");
  EXPECT_EQ(token[0].Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  EXPECT_EQ(token[0].Header("Authorization").value_or(""), "Basic a2VzdHJ1bS1hZ2VudDpjbDFlbnQtUzNjcmV0");

  EXPECT_THAT(ApiTargets(),
              ElementsAre("/api/v1/groups?filter=type%3D%3DREGULAR%2Ctype%3D%3DREPLICATE&page=0&recursive=yes&size=20",
                          "/api/v1/groups?filter=type%3D%3DREGULAR%2Ctype%3D%3DREPLICATE&page=1&recursive=yes&size=20",
                          "/api/v1/groups?filter=type%3D%3DREGULAR%2Ctype%3D%3DREPLICATE&page=2&recursive=yes&size=20"));
  for (const auto& r : P().RequestsTo("GET", "/api/v1/groups")) {
    EXPECT_EQ(r.Header("Authorization").value_or(""), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  }
  // Requests that succeed at once never touch the schedule.
  EXPECT_THAT(sleeper_.Sleeps(), IsEmpty());
}

// The caller's size, page and recursive lose to the client's own values, so 500, 9 and "no" go out
// as 20, 3 and "yes". The unrelated a and z are kept, and the space in "x y" is sent as "+".
TEST_F(AvamarClientTest, CallerQueryValuesGiveWayToPaging) {
  Token();
  P().On("GET", "/api/v1/things?a=1&page=3&recursive=yes&size=20&z=x+y", Reply::Status(200, "done"));
  auto client = NewClient();
  auto body = client->sendRequest("GET", "/v1/things", "3",
                                  {{"size", {"500"}}, {"page", {"9"}}, {"recursive", {"no"}},
                                   {"z", {"x y"}}, {"a", {"1"}}},
                                  std::nullopt);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "done");
}

// Each case: the answers of one request in turn, and what the attempt loop makes of them.
TEST_F(AvamarClientTest, AttemptLoop) {
  struct Case {
    const char* name;
    const char* path;
    std::vector<Reply> replies;
    const char* error;  // empty: success
    size_t attempts;
    std::vector<double> waits;
  };
  std::vector<Reply> fail8(8, Reply::Status(500));
  std::vector<Reply> fail7(7, Reply::Status(500));
  // Success on the eighth and last attempt, after seven waits that add up to 63.5 seconds.
  fail7.push_back(Reply::Status(200, "ok"));
  std::vector<Reply> drop8(8, Reply::Drop());
  // Eight failures give eight waits: the 60 seconds are slept although no attempt follows.
  const std::vector<double> all = {0.5, 1, 2, 4, 8, 16, 32, 60};
  const std::vector<Case> cases = {
      {"500 eight times", "/v1/a", fail8, "request error: 500 Internal Server Error", 8, all},
      {"500 seven times, then 200", "/v1/b", fail7, "", 8, {0.5, 1, 2, 4, 8, 16, 32}},
      {"400 at once", "/v1/c", {Reply::Status(400, "{\"code\":400}")}, "request error: 400 Bad Request", 1, {}},
      {"404, then 200", "/v1/d", {Reply::Status(404), Reply::Status(200, "ok")}, "", 2, {0.5}},
      // A connection closed without an answer is retried, even with "400" in the address.
      {"dropped, address holding 400", "/v1/activities/91400/log", drop8, "Empty reply", 8, all},
  };
  Token();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a path of its own, so its queued replies and its request count do not mix with
    // those of the other cases.
    httpfake::Route& route = P().On("GET", Paged(std::string("/api") + c.path, 0), c.replies.front());
    for (size_t i = 1; i < c.replies.size(); ++i) route.Then(c.replies[i]);
    // A fresh sleeper per case, so that its list holds this case's waits alone. The client is
    // built by hand because NewClient would put in the fixture's sleeper.
    utils::RecordingSleeper sleeper;
    ClientOptions options{.clock = &clock_, .sleeper = &sleeper};
    AvamarClient client(Config{P().Url("/api"), kUser, kPassword, kClientId, kClientSecret}, options);
    auto body = client.sendRequest("GET", c.path, "0", {}, std::nullopt);
    if (*c.error == '\0') {
      ASSERT_TRUE(body) << body.error().Text();
      EXPECT_EQ(*body, "ok");
    } else {
      ASSERT_FALSE(body);
      EXPECT_THAT(body.error().Text(), HasSubstr(c.error));
      // The last attempt's error as it came, not located.
      EXPECT_THAT(body.error().Text(), Not(StartsWith("Error: ")));
      ExpectNoSecrets(body.error().Text());
    }
    // Counts requests that reached the server, so a dropped connection counts as an attempt.
    EXPECT_EQ(P().RequestsTo("GET", std::string("/api") + c.path).size(), c.attempts);
    EXPECT_EQ(Seconds(sleeper.Sleeps()), c.waits);
  }
}

// The status decides, never the text: an answer whose reason phrase holds "400" is retried.
TEST_F(AvamarClientTest, TextHolding400IsRetried) {
  // A plain server and not the replayer, since the test needs to choose the reason phrase.
  auto server = httpfake::Server::Start({.cert_file = ca_.cert_file, .key_file = ca_.key_file});
  ASSERT_TRUE(server);
  (*server)->On("POST", "/api/oauth/token", [](const httpfake::RecordedRequest&) {
    httpfake::Answer a = httpfake::Answer::Status(200, R"({"access_token":"t","expires_in":1799})");
    a.headers = {{"Content-Type", "application/json"}};
    return a;
  });
  (*server)->On("GET", "/api/v1/activities/91400/log", [](const httpfake::RecordedRequest&) {
    httpfake::Answer a = httpfake::Answer::Status(503);
    // Both this phrase and the id in the address hold "400", while the status is 503. If the text
    // decided, the log method would report an empty log as success.
    a.reason = "Over 400 Requests Queued";
    return a;
  });
  AvamarClient client(Config{(*server)->Url("/api"), kUser, kPassword, kClientId, kClientSecret},
                      {.clock = &clock_, .sleeper = &sleeper_});
  auto log = client.GetJobSessionLog("91400");
  ASSERT_FALSE(log);
  // A single "Error: " because getActivityLog adds the only location; sendRequest returns the
  // attempt's error bare.
  EXPECT_THAT(log.error().Text(), StartsWith("Error: request error: 503 Over 400 Requests Queued\nPath: "));
  EXPECT_EQ((*server)->RequestCount(), 9u);  // the token and eight attempts
  // One wait per failed attempt; the login adds none.
  EXPECT_EQ(sleeper_.Sleeps().size(), 8u);
}

// A login that is refused ends the call: no API request follows and no wait is made.
TEST_F(AvamarClientTest, RefusedTokenSendsNothing) {
  Token(Reply::File("token_refused.json", 401));
  auto client = NewClient();
  auto groups = client->GetPolicies();
  ASSERT_FALSE(groups);
  // The prefix appears twice because the token error is wrapped in sendRequest and again in the
  // page callback of GetPolicies.
  EXPECT_THAT(groups.error().Text(),
              StartsWith("Error: Error: error retrieving access token: 401 Unauthorized\nPath: "
                         "imports/avamar/avamarV19/client.cpp:"));
  EXPECT_THAT(ApiTargets(), IsEmpty());
  EXPECT_THAT(sleeper_.Sleeps(), IsEmpty());
  // A token failure never reads as "no log", whatever its text.
  auto log = client->GetJobSessionLog("400");
  // For a log an answer of status 400 means empty text. Here the id is "400" and the failure is
  // the login's, so the call must still fail.
  ASSERT_FALSE(log);
  EXPECT_THAT(log.error().Text(), HasSubstr("401 Unauthorized"));
}

TEST_F(AvamarClientTest, TokenAnswersThatDoNotDecodeOrCarryLineBreaks) {
  {
    Token("not_json.html");
    auto groups = NewClient()->GetPolicies();
    ASSERT_FALSE(groups);
    // The error may say that the answer did not decode but must not quote from it, since a login
    // answer can hold the token.
    EXPECT_THAT(groups.error().Text(), Not(HasSubstr("Bad Gateway")));
    EXPECT_THAT(ApiTargets(), IsEmpty());
  }
  {
    // A new server drops the first block's login route and recorded requests, so the check on
    // ApiTargets below starts from nothing.
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product);
    product_ = std::move(*product);
    Token("token_crlf.json");
    auto groups = NewClient()->GetPolicies();
    ASSERT_FALSE(groups);
    // The header is named so the fault can be found, while the checks below make sure that none of
    // its value is shown.
    EXPECT_THAT(groups.error().Text(), HasSubstr("Authorization"));
    EXPECT_THAT(groups.error().Text(), Not(HasSubstr("X-Injected")));
    EXPECT_THAT(groups.error().Text(), Not(HasSubstr("abc")));
    // Refused before anything went out.
    EXPECT_THAT(ApiTargets(), IsEmpty());
  }
}

TEST_F(AvamarClientTest, TokenRenewedOneMinuteBeforeItsLifetimeEnds) {
  Token();  // "expires_in": 1799
  P().On("GET", Paged("/api/v1/x", 0), Reply::Status(200, "x"));
  auto client = NewClient();
  ASSERT_TRUE(client->sendRequest("GET", "/v1/x", "0", {}, std::nullopt));
  // 1799 seconds of lifetime less the 60 of kTokenSkew is 1739. Exactly at that second the old
  // token still serves, so the login count stays at one.
  clock_.Advance(1739s);
  ASSERT_TRUE(client->sendRequest("GET", "/v1/x", "0", {}, std::nullopt));
  EXPECT_EQ(P().RequestsTo("POST", "/api/oauth/token").size(), 1u);
  // At 1740 seconds the token is past its limit and the next request logs in first.
  clock_.Advance(1s);
  ASSERT_TRUE(client->sendRequest("GET", "/v1/x", "0", {}, std::nullopt));
  EXPECT_EQ(P().RequestsTo("POST", "/api/oauth/token").size(), 2u);

  // A lifetime under a minute arrives expired: it is used for a minute, so requests a minute
  // apart each get a new token.
  auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
  ASSERT_TRUE(product);
  product_ = std::move(*product);
  Token("token_short.json");
  P().On("GET", Paged("/api/v1/x", 0), Reply::Status(200, "x"));
  // Made after product_ was replaced, so it points to the new server. It also starts without a
  // token, while the first client still holds one from the old server.
  auto shortLived = NewClient();
  for (int i = 0; i < 3; ++i) {
    // One second past the floor for tokens that arrive expired. Each of the three rounds therefore
    // finds the previous token used up, which gives three logins for three requests.
    clock_.Advance(kit::kExpiredOnArrivalFloor + 1s);
    ASSERT_TRUE(shortLived->sendRequest("GET", "/v1/x", "0", {}, std::nullopt));
  }
  EXPECT_EQ(P().RequestsTo("POST", "/api/oauth/token").size(), 3u);
}

// A token of thirty seconds arrives expired and is used; its refusal costs one new token and the
// request once more, at once, not on the retry schedule.
TEST_F(AvamarClientTest, RefusedTokenThatArrivedExpiredIsRenewedOnce) {
  Token("token_short.json");
  // The first send is refused and the second succeeds. The clock does not move in between, so the
  // renewal comes from the refusal and not from the token's age.
  P().On("GET", Paged("/api/v1/x", 0), Reply::Status(401, "expired")).Then(Reply::Status(200, "x"));
  auto client = NewClient();
  auto body = client->sendRequest("GET", "/v1/x", "0", {}, std::nullopt);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "x");
  EXPECT_EQ(P().RequestsTo("POST", "/api/oauth/token").size(), 2u);
  EXPECT_EQ(P().RequestsTo("GET", "/api/v1/x").size(), 2u);
  // An ordinary retry would have recorded half a second. The empty list shows that the second send
  // went round the schedule.
  EXPECT_THAT(sleeper_.Sleeps(), IsEmpty());
}

// Three ways a walk ends without the "last" flag: an empty page, a repeated page, and the page
// limit. The first two count as success, the third is an error.
TEST_F(AvamarClientTest, GroupPagingEnds) {
  Token();
  const std::string first = Paged("/api/v1/groups", 0, "filter=type%3D%3DREGULAR%2Ctype%3D%3DREPLICATE");
  {
    SCOPED_TRACE("empty page");
    P().On("GET", first, "groups_p0.json");
    P().On("GET", Paged("/api/v1/groups", 1, "filter=type%3D%3DREGULAR%2Ctype%3D%3DREPLICATE"),
           "groups_empty.json");
    auto groups = NewClient()->GetPolicies();
    ASSERT_TRUE(groups) << groups.error().Text();
    // The one group comes from page 0. The empty page 1 ends the walk and adds nothing.
    EXPECT_EQ(groups->size(), 1u);
    EXPECT_EQ(P().RequestsTo("GET", "/api/v1/groups").size(), 2u);
  }
  {
    SCOPED_TRACE("a server that ignores the page");
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product);
    product_ = std::move(*product);
    Token();
    // Page 0 is answered for every page number, so the walk can end only by noticing the repeat.
    P().On("GET", "/api/v1/groups", "groups_p0.json").AnyQuery();
    auto groups = NewClient()->GetPolicies();
    ASSERT_TRUE(groups) << groups.error().Text();
    // Two pages were fetched but the second was not appended; otherwise the same group would be
    // listed twice.
    EXPECT_EQ(groups->size(), 1u);
    EXPECT_EQ(P().RequestsTo("GET", "/api/v1/groups").size(), 2u);
    // A repeat is not an error, so the log entry is the one trace that the list may be incomplete.
    ASSERT_EQ(variables::LogStack.size(), 1u);
    EXPECT_EQ(variables::LogStack[0].Message,
              "Paging of groups stopped: the product repeated a page it had already sent");
  }
  {
    SCOPED_TRACE("page bound");
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product);
    product_ = std::move(*product);
    Token();
    Groups();
    // The sample list needs three pages, one more than allowed here.
    auto groups = NewClient({.max_pages = 2})->GetPolicies();
    ASSERT_FALSE(groups);
    // Compared whole: GetPolicies passes the walk's own error on without adding a location, and no
    // partial list comes back.
    EXPECT_EQ(groups.error().Text(), "paging of groups did not end after 2 pages");
    EXPECT_EQ(P().RequestsTo("GET", "/api/v1/groups").size(), 2u);
  }
}

// Ids may hold characters that have a meaning in an address. The routes are written in escaped
// form, so they are met only if the client escapes the id.
TEST_F(AvamarClientTest, MembersDatasetsAndGroupsByEscapedId) {
  Token();
  P().On("GET", Paged("/api/v1/groups/g%20hv%2F1/members", 0), "members_hyperv.json");
  P().On("GET", Paged("/api/v1/groups/g%20hv%2F1", 0), "group_hyperv.json");
  // A bare ".." is a step up in a URL path and could be resolved before sending, which would ask
  // for a different resource. Written as "%2E%2E" it stays an id.
  P().On("GET", Paged("/api/v1/datasets/%2E%2E", 0), "dataset_hyperv.json");
  auto client = NewClient();
  auto members = client->GetAssets("g hv/1");
  ASSERT_TRUE(members) << members.error().Text();
  EXPECT_THAT(*members, ElementsAre(assetItem{"hv-host.corp.local", "CLIENT", {3032, 3033}}));
  auto group = client->GetGroup("g hv/1");
  ASSERT_TRUE(group) << group.error().Text();
  EXPECT_EQ(group->Name, "HyperV");
  EXPECT_EQ(group->Domain, "/hv");
  auto dataset = client->GetDataset("..");
  ASSERT_TRUE(dataset) << dataset.error().Text();
  ASSERT_EQ(dataset->Targets.size(), 3u);
  EXPECT_EQ(dataset->Targets[0].Value, "vm-sql-01");
  EXPECT_EQ(dataset->Targets[0].PluginNumber, 3032);
  EXPECT_THAT(ApiTargets(), ElementsAre(Paged("/api/v1/groups/g%20hv%2F1/members", 0),
                                        Paged("/api/v1/groups/g%20hv%2F1", 0),
                                        Paged("/api/v1/datasets/%2E%2E", 0)));
}

TEST_F(AvamarClientTest, ReportsReadPageAfterPageWithTheSameBody) {
  Token();
  P().On("POST", Paged(kReport, 0), "report_backups_p0.json");
  // Page 1 fails once and then succeeds. The retry must ask for page 1 again and must not restart
  // the report at page 0.
  P().On("POST", Paged(kReport, 1), Reply::Status(500)).Then("report_backups_p1.json");
  P().On("POST", Paged(kReport, 2), "report_backups_p2.json");
  // An empty first page ends the replication walk after one request and gives an empty list, not
  // an error.
  P().On("POST", Paged(kReplicationReport, 0), "report_empty.json");
  auto client = NewClient();
  auto rows = client->GetJobSessions(kFrom, kTo);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Backups.size(), 45u);
  // Row i carries size 1000 + i, running from 1000 to 1044 over the pages. A page that was lost,
  // doubled by the retry or appended out of order would break the sequence.
  for (size_t i = 0; i < rows->Backups.size(); ++i) {
    EXPECT_EQ(rows->Backups[i].size, static_cast<int64_t>(1000 + i));
  }
  EXPECT_EQ(rows->Backups.front().sessionId, "9171456000000");
  EXPECT_EQ(rows->Backups.back().sessionId, "9171456000044");
  EXPECT_THAT(rows->Replications, IsEmpty());

  const std::string body =
      R"({"dateColumn":"completed_ts","fromDate":"2024-05-01T13:00:00.000Z","toDate":"2024-05-02T12:50:00.000Z","type":"All Backups"})";
  auto sent = P().RequestsTo("POST", kReport);
  ASSERT_EQ(sent.size(), 4u);  // pages 0, 1 (twice), 2; no page after "last"
  EXPECT_EQ(sent[0].query, "page=0&recursive=yes&size=20");
  EXPECT_EQ(sent[1].query, "page=1&recursive=yes&size=20");
  EXPECT_EQ(sent[2].query, "page=1&recursive=yes&size=20");
  EXPECT_EQ(sent[3].query, "page=2&recursive=yes&size=20");
  for (const auto& r : sent) {
    // Holds for the repeated page 1 as well, since the body is built once before the walk.
    // Comparing the full text also fixes the order of the JSON members.
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  }
  // The single failure on page 1 costs the first wait of the schedule; each page starts the
  // schedule anew.
  EXPECT_EQ(Seconds(sleeper_.Sleeps()), std::vector<double>{0.5});
  auto repl = P().RequestsTo("POST", kReplicationReport);
  ASSERT_EQ(repl.size(), 1u);
  EXPECT_THAT(repl[0].body, HasSubstr(R"("type":"Replication Source")"));
}

// A server that sends the whole report on every page, whatever page and size say.
TEST_F(AvamarClientTest, ReportOfTenThousandRowsFromAServerThatIgnoresPaging) {
  std::string body = R"({"content":[)";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) body += ",";
    body += R"([0,null,null,null,"2024-05-01T18:00:00.000Z","2024-05-01T18:00:09.000Z")";
    // Fills positions 6 to 24 with null, so that the number added next is cell 25, read as the
    // size. After five more nulls the id stands in cell 31, and the row has 32 cells.
    for (int pos = 6; pos < 25; ++pos) body += ",null";
    body += "," + std::to_string(i) + R"(,null,null,null,null,null,"r)" + std::to_string(i) + R"("])";
  }
  // The flag never turns true, so the walk has to end by recognising the second answer as a
  // repeat.
  body += R"(],"last":false})";
  Token();
  P().On("POST", kReport, Reply::Status(200, body)).AnyQuery();
  auto rows = NewClient()->GetRestores(kFrom, kTo);
  ASSERT_TRUE(rows) << rows.error().Text();
  // 20000 rows would mean that the repeated page had been appended as well.
  ASSERT_EQ(rows->size(), 10000u);
  EXPECT_EQ(rows->back().sessionid, "r9999");
  // The last row has i = 9999 in its size cell, which shows that both the order and the cell
  // positions were kept.
  EXPECT_EQ(rows->back().size, 9999);
  EXPECT_EQ(P().RequestsTo("POST", kReport).size(), 2u);
  ASSERT_EQ(variables::LogStack.size(), 1u);
  EXPECT_EQ(variables::LogStack[0].Message,
            "Paging of report \"Restore\" stopped: the product repeated a page it had already sent");
}

TEST_F(AvamarClientTest, ReportFailures) {
  Token();
  P().On("POST", Paged(kReport, 0), "report_malformed.json");
  auto client = NewClient();
  // Fails while the backup rows are converted, so the replication report is never requested and
  // needs no route here.
  auto rows = client->GetJobSessions(kFrom, kTo);
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().Text(),
              StartsWith("Error: report \"All Backups\": row 0 has 30 cells, position 33 is read\nPath: "
                         "imports/avamar/avamarV19/client.cpp:"));

  auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
  ASSERT_TRUE(product);
  product_ = std::move(*product);
  Token();
  // For a report a 400 is a real failure. Only the log calls turn that status into empty text.
  P().On("POST", Paged(kReport, 0), Reply::Status(400, "{\"message\":\"bad date\"}"));
  auto restores = NewClient()->GetRestores(kFrom, kTo);
  ASSERT_FALSE(restores);
  EXPECT_THAT(restores.error().Text(), StartsWith("Error: request error: 400 Bad Request\nPath: "));
  // A 400 ends the attempts at once, so there is one request and no wait.
  EXPECT_EQ(P().RequestsTo("POST", kReport).size(), 1u);
  EXPECT_THAT(sleeper_.Sleeps(), IsEmpty());
}

// Covers text that is not JSON, JSON that is cut off, and well-formed JSON with a wrong type in
// one member. In the last two cases the error has to name that member.
TEST_F(AvamarClientTest, AnswersThatDoNotDecode) {
  struct Case {
    const char* file;
    const char* want;  // in the decoder's error
  } cases[] = {
      {"not_json.html", "parse error"},
      {"groups_truncated.json", "parse error"},
      {"groups_last_text.json", "last"},
      {"groups_content_object.json", "content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A server per case keeps the request count checked at the end of the loop at one.
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product);
    product_ = std::move(*product);
    Token();
    P().On("GET", "/api/v1/groups", c.file).AnyQuery();
    auto groups = NewClient()->GetPolicies();
    ASSERT_FALSE(groups);
    const std::string text = groups.error().Text();
    EXPECT_THAT(text, StartsWith("Error: "));
    EXPECT_THAT(text, HasSubstr(c.want));
    EXPECT_THAT(text, HasSubstr("imports/avamar/avamarV19/client.cpp:"));
    // The answer's body as debug data.
    EXPECT_THAT(text, HasSubstr("\n\nDebug Data:\n\""));
    // Decoding happens after sendRequest has returned, so an answer that does not decode is not
    // fetched again.
    EXPECT_EQ(P().RequestsTo("GET", "/api/v1/groups").size(), 1u);
  }
}

TEST_F(AvamarClientTest, ActivityLogs) {
  Token();
  P().On("GET", Paged("/api/v1/activities/9171456000001/log", 0), "log_backup_1.txt");
  // This session has no "/log" but does have "/logs" below; the two endpoints are independent of
  // each other.
  P().On("GET", Paged("/api/v1/activities/9171456000002/log", 0), Reply::Status(400));
  P().On("GET", Paged("/api/v1/activities/9171456000003/log", 0), Reply::Status(404));
  P().On("GET", Paged("/api/v1/activities/9171456000002/logs", 0), "logs_errors_2.json");
  P().On("GET", Paged("/api/v1/activities/9171456000003/logs", 0), "logs_summary_3.json");
  P().On("GET", Paged("/api/v1/activities/9171456000004/logs", 0), Reply::Status(400));
  P().On("GET", Paged("/api/v1/activities/9171456000005/logs", 0), "logs_empty.json");
  P().On("GET", Paged("/api/v1/activities/9171456000101/logs", 0), "logs_errors_r101.json");
  P().On("GET", Paged("/api/v1/activities/9171456000006/logs", 0), "not_json.html");
  P().On("GET", Paged("/api/v1/activities/9171456000007/logs", 0), "logs_content_list.json");
  P().On("GET", Paged("/api/v1/activities/9171456000008/logs", 0), Reply::Status(500));
  auto client = NewClient();

  auto log = client->GetJobSessionLog("9171456000001");
  ASSERT_TRUE(log) << log.error().Text();
  // The log is returned byte for byte, with no decoding or trimming.
  EXPECT_EQ(*log, importertest::TestFile(PLV_TEST_DATA_DIR, "log_backup_1.txt"));
  auto noLog = client->GetJobSessionLog("9171456000002");
  ASSERT_TRUE(noLog) << noLog.error().Text();
  EXPECT_EQ(*noLog, "");
  // Must stand before the 404 and 500 calls further down, which do record waits in the same
  // sleeper.
  EXPECT_THAT(sleeper_.Sleeps(), IsEmpty());

  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"9171456000002", R"(avtar Error <10019>: Unable to open "/data/db" & continue)"},
      {"9171456000003", ""},  // the first section is no error section
      {"9171456000004", ""},  // 400: no log
      {"9171456000005", ""},
      {"9171456000101", "Replication of 2 backups failed"},
  };
  for (const Case& c : cases) {
    auto text = client->GetJobSessionErrorLogs(c.id);
    ASSERT_TRUE(text) << c.id << ": " << text.error().Text();
    EXPECT_EQ(*text, c.want) << c.id;
  }

  // Decoding errors and refused answers of the error log come back as they are.
  auto html = client->GetJobSessionErrorLogs("9171456000006");
  ASSERT_FALSE(html);
  // GetJobSessionErrorLogs adds no location, unlike the list and report calls, so the text does
  // not start with "Error: ".
  EXPECT_THAT(html.error().Text(), Not(StartsWith("Error: ")));
  auto wrongType = client->GetJobSessionErrorLogs("9171456000007");
  ASSERT_FALSE(wrongType);
  EXPECT_THAT(wrongType.error().Text(), HasSubstr("content"));
  EXPECT_EQ(P().RequestsTo("GET", "/api/v1/activities/9171456000006/logs").size(), 1u);

  // 404 and 500 are retried, then the run's error.
  auto missing = client->GetJobSessionLog("9171456000003");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("Error: request error: 404 Not Found\nPath: "));
  // A 404 is not taken as "no log"; it is tried the full eight times and then fails.
  EXPECT_EQ(P().RequestsTo("GET", "/api/v1/activities/9171456000003/log").size(), 8u);
  auto failing = client->GetJobSessionErrorLogs("9171456000008");
  ASSERT_FALSE(failing);
  // Compared whole, which shows that neither a location nor debug data was added to the attempt's
  // error.
  EXPECT_EQ(failing.error().Text(), "request error: 500 Internal Server Error");
  EXPECT_EQ(P().RequestsTo("GET", "/api/v1/activities/9171456000008/logs").size(), 8u);
}

TEST_F(AvamarClientTest, StalledServerIsCutAndRetried) {
  Token();
  // The server holds its answer for two seconds, well past the client's limit of 300 ms, so each
  // attempt ends by timeout.
  P().On("GET", Paged("/api/v1/groups/slow", 0), Reply::Stall(2s));
  auto client = NewClient({.timeout = 300ms});
  auto group = client->GetGroup("slow");
  ASSERT_FALSE(group);
  // A timeout is retried like any other failure without status 400. Eight attempts of 300 ms add
  // up to about 2.4 seconds of exchanges.
  EXPECT_EQ(P().RequestsTo("GET", "/api/v1/groups/slow").size(), 8u);
  EXPECT_EQ(sleeper_.Sleeps().size(), 8u);
}

TEST_F(AvamarClientTest, UnknownCertificateAuthorityIsRefused) {
  // The new server's certificate comes from a second authority, while the http defaults set in
  // SetUp still name the first one's file.
  auto other = httpfake::TestCa::Create(dir_->path(), "other");
  ASSERT_TRUE(other);
  auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, *other);
  ASSERT_TRUE(product);
  product_ = std::move(*product);
  Token();
  Groups();
  auto groups = NewClient()->GetPolicies();
  ASSERT_FALSE(groups);
  EXPECT_THAT(groups.error().Text(), StartsWith("Error: "));
  // The connection fails before any HTTP is exchanged, so even the login, with the password in it,
  // never reaches the server.
  EXPECT_THAT(P().Requests(), IsEmpty());
}

}  // namespace
}  // namespace avamarV19
