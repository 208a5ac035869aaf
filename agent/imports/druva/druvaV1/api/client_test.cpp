#include "agent/imports/druva/druvaV1/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/imports/druva/druvaV1/api/endpoints/endpoints.h"
#include "agent/imports/kit/status_error.h"
#include "agent/imports/kit/token_source.h"
#include "testsupport/importers/druvaV1/testing.h"

namespace druvaV1::api {
namespace {

using httpfake::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace druvaV1::testing;

using DruvaClientTest = ProductTest;

http::RequestConfig Get(std::string path) {
  http::RequestConfig rc;
  rc.Method = "GET";
  rc.URL = std::move(path);
  return rc;
}

TEST_F(DruvaClientTest, TokenRequestIsExactAndServesTwoRequests) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", "/items", Reply::Status(200, "one"));
  auto client = Client();
  EXPECT_EQ(client->Request(Get("/items")).value_or("failed"), "one");
  EXPECT_EQ(client->Request(Get("/items")).value_or("failed"), "one");
  EXPECT_EQ(TokenRequests(), 1u);

  auto requests = product_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& token = requests[0];
  EXPECT_EQ(token.target, "/token");
  EXPECT_EQ(token.body, "grant_type=client_credentials&scope=read");
  EXPECT_EQ(token.Header("Authorization").value_or(""), kBasic);
  EXPECT_EQ(token.Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  EXPECT_FALSE(token.Header("Accept").has_value());
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Header("Authorization").value_or(""), std::string("Bearer ") + kToken);
    EXPECT_EQ(requests[i].Header("Accept").value_or(""), "application/json");
  }
}

TEST_F(DruvaClientTest, EmptyCredentialsGiveBase64OfColon) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", "/items", Reply::Status(200, "one"));
  auto client = Client("", "");
  ASSERT_TRUE(client->Request(Get("/items")));
  EXPECT_EQ(product_->RequestsTo("POST", "/token")[0].Header("Authorization").value_or(""),
            "Basic Og==");
}

// Such a token arrives expired (its lifetime less the minute's margin is none): it is used for
// a minute from its answer, and renewed in the first second after that.
TEST_F(DruvaClientTest, TokenOfSixtySecondsIsRenewedInTheNextSecondAfterAMinute) {
  product_->On("POST", "/token", "token_60.json");
  product_->On("GET", "/items", Reply::Status(200, "one"));
  auto client = Client();
  ASSERT_TRUE(client->Request(Get("/items")));
  ASSERT_TRUE(client->Request(Get("/items")));  // same second: still valid
  EXPECT_EQ(TokenRequests(), 1u);
  clock_.Advance(kit::kExpiredOnArrivalFloor + std::chrono::seconds(1));
  ASSERT_TRUE(client->Request(Get("/items")));
  EXPECT_EQ(TokenRequests(), 2u);
}

// A token of sixty seconds arrives expired and is used; when the product refuses it, one new
// token and the request once more. A second refusal fails the request.
TEST_F(DruvaClientTest, RefusedTokenThatArrivedExpiredIsFetchedOnceMore) {
  product_->On("POST", "/token", "token_60.json");
  product_->On("GET", "/items", Reply::Status(401, R"({"error":"expired"})"))
      .Then(Reply::Status(200, "one"))
      .Then(Reply::Status(401, R"({"error":"expired"})"))
      .Then(Reply::Status(401, R"({"error":"expired"})"));
  auto client = Client();
  EXPECT_EQ(client->Request(Get("/items")).value_or("failed"), "one");
  EXPECT_EQ(TokenRequests(), 2u);
  auto refused = client->Request(Get("/items"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(kit::StatusOf(refused.error()), 401);
  EXPECT_EQ(TokenRequests(), 3u);
  EXPECT_EQ(product_->RequestsTo("GET", "/items").size(), 4u);
}

TEST_F(DruvaClientTest, TokenFailuresNameTheFaultAndNoSecret) {
  struct Case {
    Reply reply;
    std::string want;  // a part of the text
    bool body_shown;
  };
  std::vector<Case> cases = {
      {Reply::File("token_refused.json", 401),
       "error message: invalid_client and error code: 401 Unauthorized", false},
      {Reply::Status(500, "<html>oops dRuVa</html>"), "Debug Data", true},
      {Reply::Status(200, "<html>dRuVa.t0k3n.s1gn4tur3</html>"), "Path: imports/", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product);
    (*product)->On("POST", "/token", c.reply);
    auto client = api::GetApiClient(Config{.ApiUrl = (*product)->Url(), .ClientId = kClientId,
                                           .SecretKey = kSecret, .OrganizationId = kOrg},
                                    ClientOptions{.clock = &clock_});
    auto body = client->Request(Get("/items"));
    ASSERT_FALSE(body);
    const std::string text = body.error().Text();
    EXPECT_THAT(text, HasSubstr(c.want));
    if (c.want.starts_with("error message")) {
      EXPECT_EQ(text, c.want);
    }
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
    EXPECT_THAT(text, Not(HasSubstr("ZHJ1dmEtY2xpZW50")));
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
    EXPECT_EQ(text.find("oops") != std::string::npos, c.body_shown);
    EXPECT_EQ((*product)->Requests().size(), 1u);
  }
}

TEST_F(DruvaClientTest, RefusedDataRequestIsNotRetried) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", "/missing", Reply::Status(404, "no such report")).AnyQuery();
  auto client = Client();
  http::RequestConfig rc = Get("/missing");
  rc.QueryParams = httpclient::Values{{"fromTime", {"x"}}};
  auto body = client->Request(rc);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "request error: no such report\n Status: 404 Not Found\n URL: " +
                                     product_->Url("/missing"));
  EXPECT_EQ(product_->RequestsTo("GET", "/missing").size(), 1u);
  EXPECT_THAT(body.error().Text(), Not(HasSubstr(kToken)));
}

TEST_F(DruvaClientTest, PagesCarryTheCallersValuesAndTheToken) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", "/list?fromTime=a&endTime=b", Reply::Status(200, R"({"nextPageToken":"p2"})"));
  product_->On("GET", "/list?fromTime=a&endTime=b&pageToken=p2",
               Reply::Status(200, R"({"nextPageToken":"p3"})"));
  product_->On("GET", "/list?fromTime=a&endTime=b&pageToken=p3", Reply::Status(200, "{}"));
  product_->On("GET", "/bare", Reply::Status(200, R"({"nextPageToken":"q2"})"));
  product_->On("GET", "/bare?pageToken=q2", Reply::Status(200, R"({"nextPageToken":""})"));
  auto client = Client();
  auto step = [](const std::string& body) -> utils::Result<DefaultPaginationResponse> {
    auto v = json::Parse(body);
    if (!v) return utils::Fail(v.error());
    return DefaultPaginationResponse{v->value("nextPageToken", "")};
  };
  ASSERT_TRUE(client->Paginate("/list", httpclient::Values{{"fromTime", {"a"}}, {"endTime", {"b"}}},
                               step));
  ASSERT_TRUE(client->Paginate("/bare", std::nullopt, step));
  EXPECT_TRUE(product_->Unmatched().empty());
  EXPECT_EQ(product_->RequestsTo("GET", "/list").size(), 3u);
  EXPECT_EQ(product_->RequestsTo("GET", "/bare")[1].query, "pageToken=q2");
}

TEST_F(DruvaClientTest, RepeatedPageTokenEndsTheWalkWithAWarning) {
  product_->On("POST", "/token", "token.json");
  product_->On("GET", "/loop", Reply::Status(200, R"({"nextPageToken":"same"})")).AnyQuery();
  auto client = Client();
  int pages = 0;
  auto st = client->Paginate("/loop", std::nullopt,
                             [&](const std::string&) -> utils::Result<DefaultPaginationResponse> {
                               ++pages;
                               return DefaultPaginationResponse{"same"};
                             });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(pages, 2);
  EXPECT_THAT(Warnings(), ::testing::ElementsAre(
                              "Paging of /loop stopped: the product repeated a page it had already sent"));
}

TEST(DruvaDates, ApiDateToTimestamp) {
  ApiClient client(Config{.Location = utils::Zone::Fixed("X", -3 * 3600)});
  struct Case {
    std::string text;
    int64_t want;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"2024-03-05T12:00:00.750+02:00", 1709632800, true},
                                         {"2024-03-05T12:00:00Z", 1709640000, true},
                                         {"2024-03-05T12:00:00", 0, false},
                                         {"", 0, false},
                                         {"yesterday", 0, false}}) {
    SCOPED_TRACE(c.text);
    for (bool inLocation : {false, true}) {
      auto got = client.ConvertApiDateToTimestamp(c.text, inLocation);
      ASSERT_EQ(got.has_value(), c.ok);
      if (c.ok) {
        EXPECT_EQ(*got, c.want);
      } else {
        EXPECT_THAT(got.error().Text(), HasSubstr("Debug Data:\n\"" + c.text + "\""));
      }
    }
  }
}

TEST(DruvaDates, TimestampToApiDateInTheLocalZone) {
  EXPECT_EQ(ApiClient::ConvertTimestampToApiDate(0), "");
  utils::SetLocalZone(utils::Zone::Fixed("BRT", -3 * 3600));
  EXPECT_EQ(ApiClient::ConvertTimestampToApiDate(1709640000), "2024-03-05T09:00:00-03:00");
  utils::SetLocalZone(utils::Zone::UTC());
  EXPECT_EQ(ApiClient::ConvertTimestampToApiDate(1709640000), "2024-03-05T12:00:00Z");
  utils::ResetLocalZone();
}

TEST(DruvaRetention, ParseRetention) {
  struct Case {
    std::string text;
    int64_t want;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"30 Days", 30, true},
                                         {"7", 7, true},
                                         {"-2 Weeks", -2, true},
                                         {"+4", 4, true},
                                         {"Forever", 0, false},
                                         {"", 0, false},
                                         {" 5", 0, false},
                                         {"9223372036854775808 Days", INT64_MAX, false},
                                         {"-9223372036854775809", INT64_MIN, false}}) {
    SCOPED_TRACE(c.text);
    utils::Error err;
    EXPECT_EQ(endpoints::ParseRetention(c.text, &err), c.want);
    EXPECT_EQ(err.IsNil(), c.ok);
  }
}

}  // namespace
}  // namespace druvaV1::api
