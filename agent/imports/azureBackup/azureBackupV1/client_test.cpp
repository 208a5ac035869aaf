// The management client against a replayed API on loopback: token and renewal, statuses,
// "Retry-After" and next links.
#include "agent/imports/azureBackup/azureBackupV1/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/http/request.h"
#include "agent/imports/kit/status_error.h"
#include "agent/imports/kit/token_source.h"
#include "agent/utils/logs.h"
#include "base/utils/clock.h"
#include "testsupport/httpfake/replay.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/importdb/tempbase.h"
#include "testsupport/temp/temp.h"

namespace azureBackupV1 {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kSecret[] = "client-Secret-9";
constexpr char kRgs[] = "/subscriptions/sub-1/resourceGroups";
constexpr char kRgsQuery[] = "/subscriptions/sub-1/resourceGroups?api-version=2024-08-01";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto ca = httpfake::TestCa::Create(dir_.path());
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = *ca;
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product) << product.error().Text();
    api_ = std::move(*product);
    saved_ = http::DefaultClientSettings();
    http::SetDefaultClientSettings({.sleeper = &sleeper_, .ca_file = ca_.ca_file});
    utils::ClearLogStack();
  }
  void TearDown() override {
    http::SetDefaultClientSettings(saved_);
    utils::ClearLogStack();
  }
  // A fresh stand-in without routes, same CA.
  void Restart() {
    api_.reset();
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product) << product.error().Text();
    api_ = std::move(*product);
  }
  std::unique_ptr<AzureBackupClient> Client(int maxPages = kit::kMaxPages) {
    return std::make_unique<AzureBackupClient>(
        Config{"sub-1", "tenant-1", "app-1", kSecret}, Endpoints{api_->Url(), api_->Url()},
        ClientOptions{.clock = &clock_, .sleeper = &sleeper_, .max_pages = maxPages});
  }
  utils::Result<std::string> Get(AzureBackupClient& c, const std::string& path) {
    http::RequestConfig rc;
    rc.URL = api_->Url(path);
    return c.request(rc);
  }
  size_t Tokens() const { return api_->RequestsTo("POST", "/tenant-1/oauth2/v2.0/token").size(); }

  temp::Dir dir_{"plv-azure"};
  httpfake::TestCa ca_;
  std::unique_ptr<httpfake::Replayer> api_;
  http::ClientSettings saved_;
  utils::FakeClock clock_{std::chrono::system_clock::time_point(1714651200s)};
  utils::RecordingSleeper sleeper_;
  // The run's log files (a token that arrives expired is noted there) go to a folder of the test.
  repositories::testing::TempBase base_;
};

TEST_F(ClientTest, RetryAfterWaitsBoundedThenJudgesTheStatus) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<std::chrono::nanoseconds> waits;
    const char* error;  // empty: the body "{}" comes back
  };
  auto with = [](int status, const char* value) { return Reply::Status(status, "{}").Header("Retry-After", value); };
  const std::vector<Case> cases = {
      {"zero waits ten seconds", {with(503, "0"), Reply::Status(200, "{}")}, {10s}, ""},
      {"negative waits not", {with(503, "-15"), Reply::Status(200, "{}")}, {}, ""},
      {"a 200 with it is sent again", {with(200, "5"), Reply::Status(200, "{}")}, {15s}, ""},
      {"a day is cut to two minutes", {with(503, "86400"), Reply::Status(200, "{}")}, {120s}, ""},
      {"a date is refused", {with(503, "Wed, 21 Oct 2015 07:28:00 GMT")}, {},
       "invalid Retry-After header: parsing \"Wed, 21 Oct 2015 07:28:00 GMT\": invalid syntax"},
      {"six 429 answers", {with(429, "1")}, {11s, 11s, 11s, 11s, 11s},
       "request error: {}\n Status: 429 Too Many Requests\n URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = sleeper_.Sleeps().size();
    Restart();
    api_->On("POST", "/tenant-1/oauth2/v2.0/token", "token.json");
    auto& route = api_->On("GET", kRgsQuery, c.replies.front());
    for (size_t i = 1; i < c.replies.size(); ++i) route.Then(c.replies[i]);
    auto client = Client();
    auto body = Get(*client, kRgsQuery);
    auto sleeps = sleeper_.Sleeps();
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(sleeps.begin() + before, sleeps.end()), c.waits);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(body) << body.error().Text();
      EXPECT_EQ(*body, "{}");
    } else {
      ASSERT_FALSE(body);
      EXPECT_THAT(body.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST_F(ClientTest, StatusesOtherThan200And201GiveTheRequestError) {
  api_->On("POST", "/tenant-1/oauth2/v2.0/token", "token.json");
  api_->On("GET", "/s201", Reply::Status(201, "made"));
  api_->On("GET", "/s204", Reply::Status(204));
  api_->On("GET", "/s404?api-version=1", Reply::Status(404, R"({"error":{"code":"ResourceNotFound"}})"));
  api_->On("GET", "/s500", Reply::Status(500, "oops"));
  auto client = Client();
  auto ok = Get(*client, "/s201");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "made");
  EXPECT_EQ(Get(*client, "/s204").error().Text(),
            "request error: \n Status: 204 No Content\n URL: " + api_->Url("/s204"));
  EXPECT_EQ(Get(*client, "/s404?api-version=1").error().Text(),
            "request error: {\"error\":{\"code\":\"ResourceNotFound\"}}\n Status: 404 Not Found\n URL: " +
                api_->Url("/s404?api-version=1"));
  EXPECT_EQ(Get(*client, "/s500").error().Text(),
            "request error: oops\n Status: 500 Internal Server Error\n URL: " + api_->Url("/s500"));
  EXPECT_EQ(Tokens(), 1u);
}

TEST_F(ClientTest, TokenIsRenewedSixtySecondsBeforeItsLifetimeEnds) {
  api_->On("POST", "/tenant-1/oauth2/v2.0/token", "token.json");  // expires_in 3599
  api_->On("GET", kRgsQuery, "empty_list.json");
  auto client = Client();
  ASSERT_TRUE(client->MakeRequestLogin());
  clock_.Advance(3539s);
  ASSERT_TRUE(Get(*client, kRgsQuery));
  EXPECT_EQ(Tokens(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(Get(*client, kRgsQuery));
  EXPECT_EQ(Tokens(), 2u);

  auto form = api_->Requests().front();
  EXPECT_EQ(form.body, "client_id=app-1&client_secret=" + std::string(kSecret) +
                           "&grant_type=client_credentials&scope=" +
                           httpclient::QueryEscape(api_->Url() + "/.default"));
  EXPECT_EQ(form.Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
}

TEST_F(ClientTest, TokenWithoutLifetimeIsFetchedAgainOnceAMinuteHasPassed) {
  api_->On("POST", "/tenant-1/oauth2/v2.0/token", Reply::Status(200, R"({"access_token":"t0","expires_in":0})"));
  api_->On("GET", kRgsQuery, "empty_list.json");
  auto client = Client();
  ASSERT_TRUE(client->MakeRequestLogin());
  // Such a token arrives expired: it is used for a minute, so the requests come a minute apart.
  clock_.Advance(kit::kExpiredOnArrivalFloor + 1ns);
  ASSERT_TRUE(Get(*client, kRgsQuery));
  clock_.Advance(kit::kExpiredOnArrivalFloor + 1ns);
  ASSERT_TRUE(Get(*client, kRgsQuery));
  EXPECT_EQ(Tokens(), 3u);
}

// A token without lifetime arrives expired and is used; its refusal costs one new token and the
// request once more. A second refusal stands.
TEST_F(ClientTest, RefusedTokenThatArrivedExpiredIsFetchedOnceMore) {
  api_->On("POST", "/tenant-1/oauth2/v2.0/token", Reply::Status(200, R"({"access_token":"t0","expires_in":0})"));
  api_->On("GET", kRgsQuery, Reply::Status(401, "{}"))
      .Then("empty_list.json")
      .Then(Reply::Status(401, "{}"));
  auto client = Client();
  ASSERT_TRUE(client->MakeRequestLogin());
  ASSERT_TRUE(Get(*client, kRgsQuery));
  EXPECT_EQ(Tokens(), 2u);
  auto refused = Get(*client, kRgsQuery);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kit::StatusOf(refused.error()), 401);
  EXPECT_EQ(Tokens(), 3u);
  EXPECT_EQ(api_->RequestsTo("GET", kRgs).size(), 4u);
}

TEST_F(ClientTest, TokenAnswersThatFail) {
  struct Case {
    Reply reply;
    const char* error;
    const char* absent;
  };
  const std::vector<Case> cases = {
      {Reply::File("token_refused.json", 400),
       "error message: AADSTS7000215: Invalid client secret provided. and error: invalid_client", ""},
      {Reply::File("server_error.html", 500), "Debug Data:", "access_token"},
      {Reply::Status(200, "<html>not json eyJsecret</html>"), "", "eyJsecret"},
  };
  for (const auto& c : cases) {
    Restart();
    api_->On("POST", "/tenant-1/oauth2/v2.0/token", c.reply);
    auto s = Client()->MakeRequestLogin();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), HasSubstr(c.error));
    if (std::string(c.absent).size() > 0) {
      EXPECT_THAT(s.error().Text(), Not(HasSubstr(c.absent)));
    }
    EXPECT_THAT(s.error().Text(), Not(HasSubstr(kSecret)));
  }
}

TEST_F(ClientTest, NextLinksAreFollowedOnTheManagementHostOnly) {
  api_->On("POST", "/tenant-1/oauth2/v2.0/token", "token.json");
  api_->On("GET", kRgsQuery, Reply::Status(200, R"({"value":[{"name":"a"}],"nextLink":")" + api_->Url(kRgs) +
                                                     R"(?api-version=2024-08-01&%24skiptoken=2"})"));
  api_->On("GET", std::string(kRgs) + "?api-version=2024-08-01&%24skiptoken=2",
           Reply::Status(200, R"({"value":[{"name":"b"}]})"));
  auto client = Client();
  ASSERT_TRUE(client->getResourceGroups());
  std::vector<std::string> names;
  for (const auto& [rg, vaults] : client->azurePath()) names.push_back(rg);
  EXPECT_THAT(names, ElementsAre("a", "b"));

  // A link to another port is refused before anything is sent there.
  auto other = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
  ASSERT_TRUE(other);
  Restart();
  api_->On("POST", "/tenant-1/oauth2/v2.0/token", "token.json");
  api_->On("GET", kRgsQuery, Reply::Status(200, R"({"value":[],"nextLink":")" + (*other)->Url(kRgs) + R"("})"));
  auto refused = Client()->getResourceGroups();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("the next link leads to"));
  EXPECT_TRUE((*other)->Requests().empty());

  // A repeated link ends the walk with a warning.
  Restart();
  api_->On("POST", "/tenant-1/oauth2/v2.0/token", "token.json");
  api_->On("GET", kRgsQuery, Reply::Status(200, R"({"value":[{"name":"a"}],"nextLink":")" + api_->Url(kRgsQuery) + R"("})"));
  auto repeated = Client();
  EXPECT_TRUE(repeated->getResourceGroups());
  EXPECT_LE(api_->RequestsTo("GET", kRgs).size(), 2u);
}

TEST_F(ClientTest, BadListingsNameTheKey) {
  struct Case {
    const char* body;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"value":{"name":"a"}})", "value"},
      {R"({"value":[{"name":"a"}])", ""},
      {R"({"value":[{"name":7}]})", "value[0].name"},
  };
  for (const auto& c : cases) {
    Restart();
    api_->On("POST", "/tenant-1/oauth2/v2.0/token", "token.json");
    api_->On("GET", kRgsQuery, Reply::Status(200, c.body));
    auto s = Client()->getResourceGroups();
    ASSERT_FALSE(s) << c.body;
    EXPECT_THAT(s.error().Text(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace azureBackupV1
