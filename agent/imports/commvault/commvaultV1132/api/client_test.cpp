#include "agent/imports/commvault/commvaultV1132/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/imports/kit/status_error.h"
#include "testsupport/importer/checks.h"
#include "testsupport/importers/commvaultV1132/testing.h"

namespace commvaultV1132::api {
namespace {

using namespace commvaultV1132::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using CommvaultClientTest = StandinTest;

http::RequestConfig Get(std::string endpoint) {
  http::RequestConfig rc;
  rc.Method = "GET";
  rc.URL = std::move(endpoint);
  return rc;
}

// The header names a request carried besides the transport's own.
std::vector<std::string> HeaderNames(const RecordedRequest& r) {
  std::vector<std::string> out;
  for (const auto& [name, value] : r.headers) {
    if (name != "Host" && name != "Content-Length") out.push_back(name);
  }
  return out;
}

TEST_F(CommvaultClientTest, LogsInOnceAndAgainAfterSixtySeconds) {
  standin_->On("POST", "login", "login.json");
  standin_->On("GET", "Items", [](const RecordedRequest&) { return Text(200, "one"); });
  auto client = Client();
  EXPECT_EQ(client->ExpiresOn(), 0);

  http::RequestConfig rc = Get("Items");
  rc.Headers = {{"Authorization", "Bearer other"}, {"X-Mine", "1"}};  // dropped
  EXPECT_EQ(client->Request(rc).value_or("failed"), "one");
  EXPECT_EQ(client->Request(Get("Items")).value_or("failed"), "one");
  EXPECT_EQ(standin_->Logins(), 1u);
  EXPECT_EQ(client->ExpiresOn(), kStart + 60);

  clock_.Advance(std::chrono::seconds(60));  // the expiry itself: still valid
  EXPECT_TRUE(client->Request(Get("Items")));
  EXPECT_EQ(standin_->Logins(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(client->Request(Get("Items")));
  EXPECT_EQ(standin_->Logins(), 2u);
  EXPECT_EQ(client->ExpiresOn(), kStart + 121);

  auto logins = standin_->RequestsTo("POST", "login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].target, "/commandcenter/api/login");
  EXPECT_EQ(logins[0].body, R"({"password":"cMOkc3N3w7ZyZA==","timeout":60,"username":"admin"})");
  EXPECT_THAT(HeaderNames(logins[0]), UnorderedElementsAre("Content-Type", "Accept"));
  EXPECT_EQ(logins[0].Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(logins[0].Header("Accept").value_or(""), "application/json");
  for (const auto& r : standin_->RequestsTo("GET", "Items")) {
    EXPECT_THAT(HeaderNames(r), UnorderedElementsAre("Content-Type", "Accept", "Authtoken"));
    EXPECT_EQ(r.Header("Authtoken").value_or(""), kToken);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(r.Header("Accept").value_or(""), "application/json");
  }
  EXPECT_TRUE(standin_->Unmatched().empty());
}

TEST_F(CommvaultClientTest, RefusedLogins) {
  const std::string planted = "QSDK planted-secret-token";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;       // the whole text, when fixed
    std::string contains;    // else a part of it
    bool debugBody = false;  // the body is the error's debug data
  };
  const std::string refused = importertest::TestFile(PLV_TEST_DATA_DIR, "login_refused.json");
  const std::vector<Case> cases = {
      {"400", 400, "Bad credentials",
       "error message: Bad credentials, error code: 400 and status: 400 Bad Request"},
      {"errList on 200", 200, refused,
       "error message: Username or password is incorrect. Please check and try again., error "
       "code: 5 and status: 200 OK"},
      {"errList on 401", 401, refused,
       "error message: Username or password is incorrect. Please check and try again., error "
       "code: 5 and status: 401 Unauthorized"},
      {"500 without errList", 500, R"({"message":"down"})",
       R"(error message: {"message":"down"}, error code: 500 and status: 500 Internal Server Error)"},
      {"400 with a long page", 400, std::string(5000, 'e'),
       "error message: " + std::string(4096, 'e') +
           "... (5000 bytes), error code: 400 and status: 400 Bad Request"},
      {"500 not JSON", 500, "Server Error page", "", "Debug Data:", true},
      {"200 not JSON", 200, "<html>" + planted + "</html>", "", "Path: imports/commvault"},
      {"200 wrong type", 200, R"({"token":["QSDK planted-secret-token"]})", "", "token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->On("POST", "login", [c](const RecordedRequest&) { return Text(c.status, c.body); });
    auto client = Client();
    auto body = client->Request(Get("Items"));
    ASSERT_FALSE(body);
    const std::string text = body.error().Text();
    if (!c.error.empty()) {
      EXPECT_EQ(text, c.error);
    }
    if (!c.contains.empty()) {
      EXPECT_THAT(text, HasSubstr(c.contains));
    }
    if (c.debugBody) {
      EXPECT_THAT(text, HasSubstr(c.body));
    }
    EXPECT_THAT(text, Not(HasSubstr(planted)));
    ExpectNoSecret(text);
    EXPECT_EQ(client->ExpiresOn(), 0);
  }
  // No read was ever sent.
  EXPECT_TRUE(standin_->RequestsTo("GET", "Items").empty());
}

TEST_F(CommvaultClientTest, FailedLoginKeepsTheOldToken) {
  int logins = 0;
  standin_->On("POST", "login", [&logins](const RecordedRequest&) {
    return ++logins == 2 ? Text(400, "locked") : FileAnswer("login.json", 201);
  });
  standin_->On("GET", "Items", [](const RecordedRequest&) { return Text(200, "ok"); });
  auto client = Client();
  EXPECT_TRUE(client->Request(Get("Items")));  // a 201 login is accepted
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_FALSE(client->Request(Get("Items")));
  EXPECT_EQ(client->ExpiresOn(), kStart + 60);
  EXPECT_TRUE(client->Request(Get("Items")));  // tries again
  EXPECT_EQ(standin_->Logins(), 3u);
  EXPECT_EQ(standin_->RequestsTo("GET", "Items").size(), 2u);
}

TEST_F(CommvaultClientTest, AnswerStatuses) {
  standin_->On("POST", "login", "login.json");
  standin_->On("GET", "Created", [](const RecordedRequest&) { return Text(201, "made"); });
  standin_->On("GET", "Empty", [](const RecordedRequest&) { return Text(204, ""); });
  standin_->On("GET", "Broken", [](const RecordedRequest&) { return Text(500, "it broke"); });
  standin_->On("GET", "Moved", [this](const RecordedRequest&) {
    Answer a = Text(302, "");
    a.headers = {{"Location", standin_->Url() + "/commandcenter/api/Created"}};
    return a;
  });
  auto client = Client();
  const std::string base = standin_->Url() + "/commandcenter/api/";

  EXPECT_EQ(client->Request(Get("Created")).value_or("failed"), "made");

  auto empty = client->Request(Get("Empty"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "request error: \n Status: 204 No Content\n URL: " + base + "Empty");

  http::RequestConfig rc = Get("Broken");
  rc.QueryParams = httpclient::Values{{"jobId", {"7"}}};
  auto broken = client->Request(rc);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(),
            "request error: it broke\n Status: 500 Internal Server Error\n URL: " + base + "Broken");
  EXPECT_EQ(kit::StatusOf(broken.error()), 500);

  auto moved = client->Request(Get("Moved"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "request error: \n Status: 302 Found\n URL: " + base + "Moved");
  EXPECT_EQ(standin_->RequestsTo("GET", "Created").size(), 1u);  // the redirect was not followed
  EXPECT_TRUE(sleeper_.Sleeps().empty());
}

TEST_F(CommvaultClientTest, TrailingSlashes) {
  EXPECT_EQ(TrimApiURL("https://cv.example.com/"), "https://cv.example.com");
  EXPECT_EQ(TrimApiURL("https://cv.example.com//"), "https://cv.example.com/");
  EXPECT_EQ(TrimApiURL("https://cv.example.com"), "https://cv.example.com");
  EXPECT_EQ(TrimApiURL(""), "");

  standin_->On("POST", "login", "login.json");
  standin_->On("GET", "Items", [](const RecordedRequest&) { return Text(200, "ok"); });
  EXPECT_TRUE(Client(standin_->Url() + "/")->Request(Get("Items")));
  EXPECT_EQ(standin_->RequestsTo("GET", "Items").size(), 1u);

  // Two slashes keep one: the addresses then hold "//" before "commandcenter".
  EXPECT_FALSE(Client(standin_->Url() + "//")->Request(Get("Items")));
  ASSERT_EQ(standin_->Unmatched().size(), 1u);
  EXPECT_EQ(standin_->Unmatched()[0], "POST //commandcenter/api/login");
}

TEST_F(CommvaultClientTest, ConnectionFailures) {
  // A server that closes every connection: the login is tried once, a read six times.
  auto dead = httpfake::Server::Start({.cert_file = ca_.cert_file, .key_file = ca_.key_file});
  ASSERT_TRUE(dead);
  (*dead)->DropConnections(1000);
  auto login = Client((*dead)->Url())->Request(Get("Items"));
  ASSERT_FALSE(login);
  EXPECT_THAT(login.error().Text(),
              HasSubstr("error while sending request: POST " + (*dead)->Url() +
                        "/commandcenter/api/login. Error: "));
  EXPECT_TRUE(sleeper_.Sleeps().empty());
  EXPECT_EQ((*dead)->RequestCount(), 1u);  // one attempt
  ExpectNoSecret(login.error().Text());

  int calls = 0;
  standin_->On("POST", "login", "login.json");
  standin_->On("GET", "Items", [&calls](const RecordedRequest&) {
    Answer a;
    a.drop = ++calls < 100;
    return a;
  });
  auto read = Client()->Request(Get("Items"));
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().Text(), HasSubstr("error while sending request: GET " +
                                             standin_->Url() + "/commandcenter/api/Items. Error: "));
  EXPECT_EQ(calls, 6);
  using std::chrono::milliseconds;
  EXPECT_EQ(sleeper_.Sleeps(), (std::vector<std::chrono::nanoseconds>{
                                   milliseconds(500), milliseconds(1000), milliseconds(2000),
                                   milliseconds(4000), milliseconds(8000)}));
}

TEST_F(CommvaultClientTest, UnknownCertificateAuthorityFailsTheLogin) {
  temp::Dir other_dir("plv-commvault-other");
  auto other = httpfake::TestCa::Create(other_dir.path(), "other");
  ASSERT_TRUE(other);
  Standin stranger(*other);
  stranger.On("POST", "login", "login.json");
  auto body = Client(stranger.Url())->Request(Get("Items"));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), HasSubstr("error while sending request: POST "));
  EXPECT_EQ(stranger.Logins(), 0u);
}

TEST_F(CommvaultClientTest, TokenWithLineBreakIsRefusedWithoutShowingIt) {
  standin_->On("POST", "login", [](const RecordedRequest&) {
    return Text(200, R"({"token":"QSDK abc\r\nX-Injected: 1"})");
  });
  standin_->On("GET", "Items", [](const RecordedRequest&) { return Text(200, "ok"); });
  auto body = Client()->Request(Get("Items"));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), HasSubstr("Authtoken"));
  EXPECT_THAT(body.error().Text(), Not(HasSubstr("QSDK abc")));
  EXPECT_TRUE(standin_->RequestsTo("GET", "Items").empty());
}

}  // namespace
}  // namespace commvaultV1132::api
