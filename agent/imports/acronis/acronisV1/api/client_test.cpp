/*
 * Runs the client over HTTP against a scripted product and checks both what it returns and what it
 * sent. A test lists the product's replies first and then makes requests, because the client logs
 * in on its first request and so needs the token route by then. The fixture's clock decides when a
 * token is due, and its sleeper records the waits between attempts, so time is checked without
 * real delays. Tests that need another address, certificate authority or page bound, or a fresh
 * login for each case, build their own client and, where needed, their own replayer.
 */
#include "agent/imports/acronis/acronisV1/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/importers/acronisV1/testing.h"
#include "agent/imports/kit/status_error.h"

namespace acronisV1::api {
namespace {

using httpfake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using namespace acronisV1::api::testing;
using AcronisClientTest = ProductTest;

// Pins both sides of the renewal instant. The token expires 3600 seconds after the clock's start
// and is renewed 60 seconds early, so it still serves at 3540 seconds and is replaced at 3541.
TEST_F(AcronisClientTest, TokenFetchedFirstAndRenewedAMinuteBeforeItsExpiry) {
  product_->On("POST", "/api/2/idp/token", "token.json");
  // The last reply of a route repeats, so this single one answers all four GETs below.
  product_->On("GET", "/api/items", Reply::Status(200, "one"));
  auto client = Client();

  EXPECT_EQ(client->Request(Get("/api/items")).value_or("failed"), "one");
  EXPECT_EQ(client->Request(Get("/api/items")).value_or("failed"), "one");
  EXPECT_EQ(TokenRequests(), 1u);
  clock_.Advance(std::chrono::seconds(3540));  // exactly at the renewal instant: still valid
  EXPECT_TRUE(client->Request(Get("/api/items")));
  EXPECT_EQ(TokenRequests(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(client->Request(Get("/api/items")));
  EXPECT_EQ(TokenRequests(), 2u);

  auto requests = product_->Requests();
  // Two logins and four GETs. The login comes first because the client fetches a token only when a
  // request needs one.
  ASSERT_EQ(requests.size(), 6u);
  const auto& token = requests[0];
  EXPECT_EQ(token.target, "/api/2/idp/token");
  EXPECT_EQ(token.Header("Authorization").value_or(""), kBasic);
  EXPECT_EQ(token.Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  EXPECT_EQ(token.body, "grant_type=client_credentials");
  // Both logins are answered from the same file, so the requests before and after the renewal
  // carry the same bearer value.
  for (const auto& r : product_->RequestsTo("GET", "/api/items")) {
    EXPECT_EQ(r.Header("Authorization").value_or(""), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("Accept").value_or(""), "application/json");
  }
}

// A token whose expiry has passed on arrival (the product's clock behind this machine's) is
// used, not fetched again before every request; when the product refuses it, one new token and
// the request once more. A refusal of a token declared valid fails the request as before.
TEST_F(AcronisClientTest, TokenExpiredOnArrivalIsUsedUntilRefused) {
  clock_.Set(At(kTokenExpiry + 3600));  // token.json's expiry is an hour past
  product_->On("POST", "/api/2/idp/token", "token.json");
  // The six replies cover four calls: "one", "two", then a 401 followed by "three" within the
  // third call, then two 401s within the fourth. The order matters, as each refusal must meet the
  // call that is expected to log in again.
  product_->On("GET", "/api/items", Reply::Status(200, "one"))
      .Then(Reply::Status(200, "two"))
      .Then(Reply::Status(401, R"({"error":"invalid_token"})"))
      .Then(Reply::Status(200, "three"))
      .Then(Reply::Status(401, R"({"error":"invalid_token"})"))
      .Then(Reply::Status(401, R"({"error":"invalid_token"})"));
  auto client = Client();

  EXPECT_EQ(client->Request(Get("/api/items")).value_or("failed"), "one");
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(client->Request(Get("/api/items")).value_or("failed"), "two");
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(client->Request(Get("/api/items")).value_or("failed"), "three");  // refused once
  EXPECT_EQ(TokenRequests(), 2u);
  // A call gets one new login at most. The second 401 is returned as the error instead of starting
  // a third attempt, which leaves three logins and six GETs in all.
  auto twice = client->Request(Get("/api/items"));  // refused again after the new token
  ASSERT_FALSE(twice);
  EXPECT_EQ(kit::StatusOf(twice.error()), 401);
  EXPECT_EQ(TokenRequests(), 3u);
  EXPECT_EQ(product_->RequestsTo("GET", "/api/items").size(), 6u);
}

// The counterpart of the test above: here the clock stands before the token's expiry, so a 401 is
// not put down to an expired token. The client neither logs in again nor repeats the request.
TEST_F(AcronisClientTest, RefusalOfATokenDeclaredValidFailsTheRequest) {
  product_->On("POST", "/api/2/idp/token", "token.json");
  product_->On("GET", "/api/items", Reply::Status(401, R"({"error":"invalid_token"})"));
  auto client = Client();
  auto refused = client->Request(Get("/api/items"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(kit::StatusOf(refused.error()), 401);
  EXPECT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(product_->RequestsTo("GET", "/api/items").size(), 1u);
}

// The login's own error comes back unchanged from Request, as plain text built from the answer's
// reason, code and status line. The single recorded request is the login, so the GET was never
// sent.
TEST_F(AcronisClientTest, RefusedTokenFailsBeforeAnyApiRequest) {
  product_->On("POST", "/api/2/idp/token", Reply::File("token_refused.json", 401));
  auto client = Client();
  auto body = client->Request(Get("/api/items"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(),
            "error message: invalid_client_credentials, error code: unauthorized_client and "
            "status: 401 Unauthorized");
  EXPECT_EQ(product_->Requests().size(), 1u);
}

// A refused token answer names its status line, with the product's error fields or without
// them, and quotes a long reason cut.
TEST_F(AcronisClientTest, RefusedTokenTexts) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // An empty object still decodes and leaves both fields empty, which gives the double space after
  // "error code:". The 5000-byte reason keeps its first 4096 bytes, followed by a note of its full
  // size.
  const std::vector<Case> cases = {
      {403, R"({"error":"forbidden","reason":"tenant disabled"})",
       "error message: tenant disabled, error code: forbidden and status: 403 Forbidden"},
      {500, "{}", "error message: , error code:  and status: 500 Internal Server Error"},
      {401, R"({"error":"unauthorized_client","reason":")" + std::string(5000, 'r') + R"("})",
       "error message: " + std::string(4096, 'r') +
           "... (5000 bytes), error code: unauthorized_client and status: 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case has its own product and client: a client that already held a token would not log
    // in again, and the case's reply would go unused.
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product);
    (*product)->On("POST", "/api/2/idp/token", Reply::Status(c.status, c.body));
    ApiClient client(Config{.ApiUrl = (*product)->Url(), .ClientId = kClientId, .SecretKey = kSecret},
                     ClientOptions{.clock = &clock_});
    auto body = client.Request(Get("/api/items"));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Text(), c.error);
  }
}

// Covers both decoding paths of the login: 200 and 201 answers are read as a token, other statuses
// as a refusal. Either way a body that does not decode may hold the token, so the error may name
// the field or the format but not quote what was read.
TEST_F(AcronisClientTest, TokenAnswersThatDoNotDecodeQuoteNothing) {
  struct Case {
    int status;
    std::string body;
    // Text the error must contain: the field of the wrong type, or "json" when the body cannot be
    // parsed at all.
    std::string names;
  };
  const std::vector<Case> cases = {
      {200, R"({"access_token":"tok-SECRET-1","expires_on":"tomorrow"})", "expires_on"},
      {200, "<html>tok-SECRET-1</html>", "json"},
      {201, R"({"access_token":"tok-SECRET-1","expires_on":17146)", "json"},
      {400, R"({"error":["tok-SECRET-1"]})", "error"},
      {502, "<html>Bad gateway tok-SECRET-1</html>", "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product);
    (*product)->On("POST", "/api/2/idp/token", Reply::Status(c.status, c.body));
    ApiClient client(Config{.ApiUrl = (*product)->Url(), .ClientId = kClientId, .SecretKey = kSecret},
                     ClientOptions{.clock = &clock_});
    auto body = client.Request(Get("/api/items"));
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().Text(), HasSubstr(c.names));
    EXPECT_THAT(body.error().Text(), HasSubstr("Path: imports/acronis/acronisV1/api/client.cpp"));
    EXPECT_THAT(body.error().Text(), Not(HasSubstr("SECRET")));
    // The body must not reach the error by way of attached debug data either.
    EXPECT_THAT(body.error().Text(), Not(HasSubstr("Debug Data")));
    EXPECT_EQ((*product)->Requests().size(), 1u);
  }
}

// The JSON escapes decode to a real carriage return and line feed, which would end the
// Authorization header and start a second one. The request must fail before it is sent, with an
// error that names the header but not its value.
TEST_F(AcronisClientTest, TokenWithALineBreakIsNeverSent) {
  product_->On("POST", "/api/2/idp/token",
               Reply::Status(200, R"({"access_token":"tok\r\nX-Injected: 1","expires_on":1714662000})"));
  product_->On("GET", "/api/items", Reply::Status(200, "one"));
  auto body = Client()->Request(Get("/api/items"));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), HasSubstr("\"Authorization\""));
  EXPECT_THAT(body.error().Text(), Not(HasSubstr("tok")));
  EXPECT_TRUE(product_->RequestsTo("GET", "/api/items").empty());
}

// Only 200 and 201 count as success, so even a 204 with no body is an error. The 401 case has a
// token that is still valid, so it is not sent again either.
TEST_F(AcronisClientTest, StatusesOfApiAnswers) {
  product_->On("POST", "/api/2/idp/token", "token.json");
  struct Case {
    int status;
    bool ok;
  };
  const std::vector<Case> cases = {{200, true}, {201, true}, {204, false}, {401, false},
                                   {404, false}, {429, false}, {500, false}};
  auto client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/api/status/" + std::to_string(c.status);
    // The route includes the query, while the error text expected below has the URL without it:
    // Request reports the resolved address and leaves the query parameters out.
    product_->On("GET", path + "?q=1", Reply::Status(c.status, c.status == 204 ? "" : "body " + path));
    auto rc = Get(path);
    rc.QueryParams = httpclient::Values{{"q", {"1"}}};
    auto body = client->Request(rc);
    ASSERT_EQ(body.has_value(), c.ok) << (body ? "" : body.error().Text());
    EXPECT_EQ(product_->RequestsTo("GET", path).size(), 1u);  // answers are never sent again
    if (c.ok) {
      EXPECT_EQ(*body, "body " + path);
      continue;
    }
    EXPECT_EQ(kit::StatusOf(body.error()), c.status);
    const std::string line = c.status == 204 ? "204 No Content"
                             : c.status == 401 ? "401 Unauthorized"
                             : c.status == 404 ? "404 Not Found"
                             : c.status == 429 ? "429 Too Many Requests"
                                               : "500 Internal Server Error";
    EXPECT_EQ(body.error().Text(), "request error: " + std::string(c.status == 204 ? "" : "body " + path) +
                                       "\n Status: " + line + "\n URL: " + product_->Url(path));
  }
  // No waits were recorded, so the 429 and 500 answers did not start the retries that Request
  // allows for.
  EXPECT_TRUE(sleeper_.Sleeps().empty());
}

// A dropped connection gives no answer at all, and this is what the five retries are for: one
// first attempt plus five makes six.
TEST_F(AcronisClientTest, TransportFailuresAreTriedSixTimes) {
  product_->On("POST", "/api/2/idp/token", "token.json");
  product_->On("GET", "/api/items", Reply::Drop());
  auto body = Client()->Request(Get("/api/items"));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(),
              HasSubstr("error while sending request: GET " + product_->Url("/api/items")));
  EXPECT_EQ(product_->RequestsTo("GET", "/api/items").size(), 6u);
  using ms = std::chrono::milliseconds;
  // One wait stands before each retry, doubling from half a second. The longest, 8 seconds, stays
  // below the client's 60-second cap, so the cap does not show here.
  EXPECT_THAT(sleeper_.Sleeps(), ElementsAre(ms(500), ms(1000), ms(2000), ms(4000), ms(8000)));
}

// The server's certificate comes from a second authority. The token request sets UseSSL to false,
// so this pins that the certificate is checked all the same, before the client id and secret are
// sent.
TEST_F(AcronisClientTest, TokenServerOfAnUnknownAuthorityIsRefused) {
  temp::Dir other_dir("plv-acronis-other");
  auto other = httpfake::TestCa::Create(other_dir.path(), "other");
  ASSERT_TRUE(other);
  auto impostor = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, *other);
  ASSERT_TRUE(impostor);
  (*impostor)->On("POST", "/api/2/idp/token", "token.json");
  ApiClient client(Config{.ApiUrl = (*impostor)->Url(), .ClientId = kClientId, .SecretKey = kSecret},
                   ClientOptions{.clock = &clock_});
  auto body = client.Request(Get("/api/items"));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), HasSubstr("error while sending request: POST"));
  EXPECT_THAT(body.error().Text(), Not(HasSubstr(kSecret)));
  EXPECT_TRUE(sleeper_.Sleeps().empty());  // one attempt
  // Whatever reached the impostor carried no credentials (the handshake failed first).
  for (const auto& r : (*impostor)->Requests()) EXPECT_FALSE(r.Header("Authorization"));
}

// The address ends in "/" and the path begins with one, so the joined URL has "//". The routes are
// registered with the double slash because the client does not normalise it.
TEST_F(AcronisClientTest, AddressIsAPlainPrefix) {
  product_->On("POST", "//api/2/idp/token", "token.json");
  product_->On("GET", "//api/items", Reply::Status(200, "one"));
  ApiClient client(Config{.ApiUrl = product_->Url("/"), .ClientId = kClientId, .SecretKey = kSecret},
                   ClientOptions{.clock = &clock_});
  EXPECT_EQ(client.Request(Get("/api/items")).value_or("failed"), "one");
}

// Paginate keeps the filters in its query and adds "after" to them; it is Request that reduces
// such a query to "after" and "limit". The exact routes make a filter sent with a cursor show up
// as an unmatched request.
TEST_F(AcronisClientTest, CursorWalkSendsFiltersOnlyFirst) {
  product_->On("POST", "/api/2/idp/token", "token.json");
  product_->On("GET", "/api/list?limit=50&policyType=backup&policyType=replicate&state=completed",
               Reply::Status(200, Page("c1")));
  product_->On("GET", "/api/list?after=c1&limit=50", Reply::Status(200, Page("c2")));
  product_->On("GET", "/api/list?after=c2&limit=50", Reply::Status(200, Page("")));
  std::vector<std::string> bodies;
  httpclient::Values filters{{"state", {"completed"}},
                             {"limit", {"50"}},
                             {"policyType", {"backup", "replicate"}}};
  auto st = Client()->Paginate("/api/list", filters, [&](const std::string& body) {
    bodies.push_back(body);
    return json::Unmarshal<DefaultPaginationResponse>(body);
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(bodies.size(), 3u);
  auto requests = product_->RequestsTo("GET", "/api/list");
  ASSERT_EQ(requests.size(), 3u);
  // Parameters go out ordered by key, not in the order the filters were written, while repeated
  // values of one key keep their order.
  EXPECT_EQ(requests[0].query, "limit=50&policyType=backup&policyType=replicate&state=completed");
  EXPECT_EQ(requests[1].query, "after=c1&limit=50");
  EXPECT_EQ(requests[2].query, "after=c2&limit=50");
  EXPECT_TRUE(product_->Unmatched().empty());
}

// A walk ends well when a page gives no cursor, ends well with a warning when a cursor comes back
// a second time, and fails when the page bound is reached.
TEST_F(AcronisClientTest, CursorWalkEnds) {
  product_->On("POST", "/api/2/idp/token", "token.json");
  struct Case {
    std::string name;
    std::vector<std::string> pages;  // bodies in turn
    int maxPages;
    size_t wantRequests;
    std::string wantError;
    std::string wantWarning;
  };
  // In the repeated case the third page returns "a" again, so the walk stops after three requests
  // and still succeeds. In the endless case the bound of 3 is used up while page three still
  // offers "c", so the fourth body is never fetched.
  const std::vector<Case> cases = {
      {"no cursor", {R"({"items":[]})"}, kit::kMaxPages, 1, "", ""},
      {"null cursor", {R"({"paging":{"cursors":{"after":null}}})"}, kit::kMaxPages, 1, "", ""},
      {"empty cursor", {Page("") , R"({"paging":{"cursors":{"after":""}}})"}, kit::kMaxPages, 1, "", ""},
      {"repeated cursor", {Page("a"), Page("b"), Page("a")}, kit::kMaxPages, 3, "",
       "Paging of /api/walk stopped: the product repeated a page it had already sent"},
      {"endless", {Page("a"), Page("b"), Page("c"), Page("d")}, 3, 3,
       "paging of /api/walk did not end after 3 pages", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what an earlier case logged: the endless case expects no warnings and runs right after
    // the one that leaves a warning.
    utils::ClearLogStack();
    auto product = httpfake::Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(product);
    (*product)->On("POST", "/api/2/idp/token", "token.json");
    // The first request carries only "limit" and later ones add "after", so the route must accept
    // any query for the bodies to be served in turn.
    auto& route = (*product)->On("GET", "/api/walk", Reply::Status(200, c.pages[0])).AnyQuery();
    for (size_t i = 1; i < c.pages.size(); ++i) route.Then(Reply::Status(200, c.pages[i]));
    ApiClient client(Config{.ApiUrl = (*product)->Url(), .ClientId = kClientId, .SecretKey = kSecret},
                     ClientOptions{.clock = &clock_, .max_pages = c.maxPages});
    auto st = client.Paginate("/api/walk", {{"limit", {"50"}}}, [](const std::string& body) {
      return json::Unmarshal<DefaultPaginationResponse>(body);
    });
    EXPECT_EQ((*product)->RequestsTo("GET", "/api/walk").size(), c.wantRequests);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.wantError);
    }
    if (c.wantWarning.empty()) {
      EXPECT_TRUE(Warnings().empty());
    } else {
      EXPECT_THAT(Warnings(), ElementsAre(c.wantWarning));
    }
  }
}

// The first walk fails in the request for page two, so the handler has seen one page only. The
// error keeps its status and body on the way through Paginate, and callers can still inspect both.
TEST_F(AcronisClientTest, PageErrorsEndTheWalk) {
  product_->On("POST", "/api/2/idp/token", "token.json");
  product_->On("GET", "/api/walk?limit=50", Reply::Status(200, Page("a")));
  product_->On("GET", "/api/walk?after=a&limit=50", Reply::File("resource_forbidden.json", 403));
  int pages = 0;
  auto st = Client()->Paginate("/api/walk", {{"limit", {"50"}}}, [&](const std::string& body) {
    ++pages;
    return json::Unmarshal<DefaultPaginationResponse>(body);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(kit::StatusOf(st.error()), 403);
  ASSERT_NE(kit::StatusErrorOf(st.error()), nullptr);
  EXPECT_THAT(kit::StatusErrorOf(st.error())->Body(), HasSubstr("AccessDenied"));

  // Here the page arrives but the handler rejects it. Its error must come out word for word, with
  // nothing added by the walk.
  auto handler = Client()->Paginate("/api/walk", {{"limit", {"50"}}},
                                    [](const std::string&) -> utils::Result<DefaultPaginationResponse> {
                                      return utils::Fail("page refused");
                                    });
  ASSERT_FALSE(handler);
  EXPECT_EQ(handler.error().Text(), "page refused");
}

}  // namespace
}  // namespace acronisV1::api
