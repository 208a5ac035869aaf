#include "agent/imports/dellnetworker/dellnetworkerV3/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testsupport/importers/dellnetworkerV3/testing.h"
#include "agent/imports/kit/status_error.h"

namespace dellnetworkerV3::api {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class ClientTest : public testing::ProductTest {};

TEST_F(ClientTest, SendsBasicCredentialsAndQueryValuesInOrder) {
  On("sessions?q=rootJobId%3A42&q=mode%3ASaving", Reply::Status(200, R"({"sessions":[]})"));
  auto body = Client().Request(Get("sessions", {"rootJobId:42", "mode:Saving"}));
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, R"({"sessions":[]})");

  auto requests = product_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/nwrestapi/v3/global/sessions");
  EXPECT_EQ(requests[0].query, "q=rootJobId%3A42&q=mode%3ASaving");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), testing::kBasic);
}

TEST_F(ClientTest, EncodesTheWindowFilterAsAFormValue) {
  product_->On("GET", std::string(testing::kApi) + "jobs", Reply::Status(200, "{}")).AnyQuery();
  ASSERT_TRUE(Client().Request(Get(
      "jobs", {"endTime:['2024-05-01T13:00:00Z' TO '2024-05-02T12:50:00Z'] and type:\"recover job\""})));
  ASSERT_EQ(product_->Requests().size(), 1u);
  EXPECT_EQ(product_->Requests()[0].query,
            "q=endTime%3A%5B%272024-05-01T13%3A00%3A00Z%27+TO+%272024-05-02T12%3A50%3A00Z%27%5D"
            "+and+type%3A%22recover+job%22");
}

TEST_F(ClientTest, AcceptsOnly200And201) {
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // empty: accepted; else the text after "request error: "
  };
  const Case cases[] = {
      {200, "{}", ""},
      {201, R"({"jobs":[]})", ""},
      {204, "", "\n Status: 204 No Content"},
      {404, "not found", "not found\n Status: 404 Not Found"},
      {401, "denied", "denied\n Status: 401 Unauthorized"},
      {503, "busy", "busy\n Status: 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "jobgroups/" + std::to_string(c.status);
    On(path, Reply::Status(c.status, c.body));
    auto body = Client().Request(Get(path));
    if (c.want_error.empty()) {
      ASSERT_TRUE(body) << body.error().Text();
      EXPECT_EQ(*body, c.body);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().Text(), "request error: " + c.want_error + "\n URL: " + Url(path));
      EXPECT_EQ(kit::StatusOf(body.error()), c.status);
    }
    // A refused answer is never asked again.
    EXPECT_EQ(RequestsTo(path), 1u);
  }
  EXPECT_TRUE(sleeper_.Sleeps().empty());
}

TEST_F(ClientTest, ErrorUrlHasNoQueryAndNoCredentials) {
  On("clients?q=protectionGroups%3AGold", Reply::Status(500, "boom"));
  auto body = Client().Request(Get("clients", {"protectionGroups:Gold"}));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(),
            "request error: boom\n Status: 500 Internal Server Error\n URL: " + Url("clients"));
  EXPECT_THAT(body.error().Text(), Not(HasSubstr(testing::kBase64)));
  EXPECT_THAT(body.error().Text(), Not(HasSubstr(testing::kPassword)));
}

TEST_F(ClientTest, RetriesDroppedConnectionsWithDoublingWaits) {
  On("protectionpolicies", Reply::Drop()).Then(Reply::Drop()).Then(Reply::Status(200, "{}"));
  auto body = Client().Request(Get("protectionpolicies"));
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(RequestsTo("protectionpolicies"), 3u);
  EXPECT_THAT(sleeper_.Sleeps(), ElementsAre(500ms, 1s));
}

TEST_F(ClientTest, SixDroppedAttemptsFail) {
  On("protectionpolicies", Reply::Drop());
  auto body = Client().Request(Get("protectionpolicies"));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(),
              HasSubstr("error while sending request: GET " + Url("protectionpolicies")));
  EXPECT_THAT(body.error().Text(), Not(HasSubstr(testing::kBase64)));
  EXPECT_EQ(RequestsTo("protectionpolicies"), 6u);
  EXPECT_THAT(sleeper_.Sleeps(), ElementsAre(500ms, 1s, 2s, 4s, 8s));
}

TEST_F(ClientTest, AnUntrustedCertificateFails) {
  On("protectionpolicies", Reply::Status(200, "{}"));
  // The machine's trust store does not hold the test CA.
  http::SetDefaultClientSettings({.sleeper = &sleeper_});
  auto body = Client().Request(Get("protectionpolicies"));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), Not(HasSubstr(testing::kBase64)));
  EXPECT_THAT(body.error().Text(), Not(HasSubstr(testing::kPassword)));
}

TEST_F(ClientTest, AnAbsentPortLeavesTheAddressWithAnEmptyPort) {
  Config config = Settings();
  config.Port = "";
  EXPECT_EQ(ApiClient(config).URL("jobs"), "https://127.0.0.1:/nwrestapi/v3/global/jobs");
}

TEST(ConvertApiDateToTimestamp, SameInstantInAnyOffset) {
  ApiClient client(Config{});
  auto utc = client.ConvertApiDateToTimestamp("2024-05-01T13:00:00Z", true);
  auto local = client.ConvertApiDateToTimestamp("2024-05-01T10:00:00-03:00", true);
  ASSERT_TRUE(utc && local);
  EXPECT_EQ(*utc, 1714568400);
  EXPECT_EQ(*local, 1714568400);
  auto bad = client.ConvertApiDateToTimestamp("yesterday", false);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("Path: imports/dellnetworker/dellnetworkerV3/api/"));
}

}  // namespace
}  // namespace dellnetworkerV3::api
