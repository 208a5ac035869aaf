#include "agent/imports/kit/own_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "agent/http/request.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/httpfake/testing.h"
#include "testsupport/temp/temp.h"

namespace kit {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A product stand-in over TLS with a test CA that the REST helper's settings trust (as the
// importer test harness does); the helper's settings are restored at the end.
class OwnClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = temp::Dir::Create();
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto ca = httpfake::TestCa::Create(dir_->path(), "product");
    auto other = httpfake::TestCa::Create(dir_->path(), "other");
    ASSERT_TRUE(ca && other);
    ca_ = *ca;
    other_ca_ = *other;
    saved_ = http::DefaultClientSettings();
    http::ClientSettings settings = saved_;
    settings.ca_file = ca_.ca_file;
    http::SetDefaultClientSettings(settings);
  }
  void TearDown() override { http::SetDefaultClientSettings(saved_); }

  std::unique_ptr<httpfake::Server> Product(bool keep_alive = false) {
    return httpfake::StartServer(
        {.cert_file = ca_.cert_file, .key_file = ca_.key_file, .keep_alive = keep_alive});
  }

  std::optional<temp::Dir> dir_;
  httpfake::TestCa ca_, other_ca_;
  http::ClientSettings saved_;
};

// A login that the product redirects to another port: the request ends with the redirect's
// status, and the token header, the credentials and the body never reach the other port.
TEST_F(OwnClientTest, LoginRedirectedElsewhereStopsWithItsStatus) {
  auto product = Product();
  auto elsewhere = Product();
  ASSERT_TRUE(product && elsewhere);
  OwnClient client(60s);
  auto login = [&] {
    httpclient::Request r{.method = "POST", .url = product->Url("/auth/token")};
    r.headers = {{"X-API-Key", "k3y"}, {"Authtoken", "t0ken"}};
    r.form = httpclient::Values{{"username", {"admin"}}, {"password", {"pw-s3cret"}}};
    r.basic_auth = httpclient::BasicAuth{"client", "client-s3cret"};
    return r;
  };
  for (int status : {307, 308, 302, 301}) {
    product->Enqueue(httpfake::Answer::Redirect(status, elsewhere->Url("/auth/token")));
    auto resp = client.Do(login());
    ASSERT_FALSE(resp) << status;
    EXPECT_EQ(httpclient::KindOf(resp.error()), httpclient::ErrorKind::kRedirect);
    const std::string text = resp.error().Text();
    EXPECT_THAT(text, HasSubstr(std::to_string(status) + " "));
    EXPECT_THAT(text, HasSubstr(elsewhere->Url()));
    for (const char* secret : {"k3y", "t0ken", "pw-s3cret", "client-s3cret"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }
  EXPECT_EQ(elsewhere->RequestCount(), 0u);

  // The product's own origin: followed, with everything.
  product->Enqueue(httpfake::Answer::Redirect(307, "/auth/v2/token"));
  product->Enqueue(httpfake::Answer::Status(200, R"({"access_token":"a"})"));
  auto resp = client.Do(login());
  ASSERT_TRUE(resp) << resp.error().Text();
  auto got = product->Requests().back();
  EXPECT_EQ(got.path, "/auth/v2/token");
  EXPECT_EQ(got.Header("X-API-Key").value_or(""), "k3y");
  EXPECT_EQ(got.body, "password=pw-s3cret&username=admin");

  // A client that follows nothing gets the redirect itself as the answer, even to its own
  // origin.
  OwnClient still(OwnClientOptions{.timeout = 60s, .follow_redirects = false});
  const size_t before = product->RequestCount();
  product->Enqueue(httpfake::Answer::Redirect(302, "/auth/v2/token"));
  auto redirect = still.Do(login());
  ASSERT_TRUE(redirect) << redirect.error().Text();
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(product->RequestCount(), before + 1);
}

// Certificates are checked against the REST helper's CA file unless the client names its own;
// a server that the CA does not vouch for is refused.
TEST_F(OwnClientTest, TrustsTheHelpersCaFileOrItsOwn) {
  auto product = Product();
  ASSERT_TRUE(product);
  product->On("GET", "/ping", [](const httpfake::RecordedRequest&) {
    return httpfake::Answer::Status(200, "pong");
  });
  struct Case {
    std::optional<std::string> ca_file;
    bool reached;
  };
  const Case cases[] = {
      {std::nullopt, true},        // the helper's: the test CA
      {ca_.ca_file, true},         //
      {other_ca_.ca_file, false},  // another CA
      {std::string(), false},      // the machine's trust store
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca_file.value_or("(the helper's)"));
    OwnClient client({.timeout = 10s, .ca_file = c.ca_file});
    auto resp = client.Do({.url = product->Url("/ping")});
    EXPECT_EQ(static_cast<bool>(resp), c.reached);
    if (!resp) {
      EXPECT_THAT(resp.error().Text(), HasSubstr("certificate"));
    }
  }
}

// One limit covers the whole exchange: a late answer and a body that is still coming when the
// limit runs out are both cut; an answer within it comes whole.
TEST_F(OwnClientTest, OneTimeLimitForTheWholeExchange) {
  auto product = Product();
  ASSERT_TRUE(product);
  httpfake::Answer late = httpfake::Answer::Status(200, "late");
  late.delay = 3s;
  httpfake::Answer trickle = httpfake::Answer::Status(200, std::string(40, 'x'));
  trickle.trickle_bytes = 2;
  trickle.trickle_interval = 100ms;  // moving all the time, but done only after 2 s
  OwnClient client(700ms);
  for (const auto& answer : {late, trickle}) {
    product->Enqueue(answer);
    auto resp = client.Do({.url = product->Url("/report")});
    ASSERT_FALSE(resp);
    EXPECT_EQ(httpclient::KindOf(resp.error()), httpclient::ErrorKind::kTransport);
    EXPECT_THAT(resp.error().Text(), HasSubstr("timed out"));
  }
  product->Enqueue(httpfake::Answer::Status(200, "quick"));
  auto resp = client.Do({.url = product->Url("/report")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "quick");
}

// The products' bound is the REST helper's unless a client sets its own: one setting makes it
// small for a whole test. An answer past it ends the request with the bound named.
TEST_F(OwnClientTest, TakesTheProductsAnswerBound) {
  EXPECT_EQ(OwnClient(10s).options().max_answer_bytes, saved_.max_answer_bytes);
  http::ClientSettings small = http::DefaultClientSettings();
  small.max_answer_bytes = 4096;
  http::SetDefaultClientSettings(small);
  EXPECT_EQ(OwnClient(10s).options().max_answer_bytes, 4096u);
  EXPECT_EQ(OwnClient({.max_answer_bytes = 8192}).options().max_answer_bytes, 8192u);

  auto product = Product();
  ASSERT_TRUE(product);
  product->Enqueue(httpfake::Answer::Huge(4097, /*chunked=*/true));
  auto resp = OwnClient(10s).Do({.url = product->Url("/report?session=1")});
  ASSERT_FALSE(resp);
  EXPECT_EQ(httpclient::KindOf(resp.error()), httpclient::ErrorKind::kTooLarge);
  EXPECT_THAT(resp.error().Text(), HasSubstr("answer from " + product->Url("/report") +
                                             " is larger than the bound of 4096 bytes"));
}

// Clients made one per request still send over one kept-open connection.
TEST_F(OwnClientTest, ClientsShareKeptOpenConnections) {
  auto product = Product(/*keep_alive=*/true);
  ASSERT_TRUE(product);
  product->On("GET", "/page", [](const httpfake::RecordedRequest& r) {
    return httpfake::Answer::Status(200, r.query);
  });
  for (int page = 0; page < 3; ++page) {
    auto resp = OwnClient(10s).Do({.url = product->Url("/page?n=" + std::to_string(page))});
    ASSERT_TRUE(resp) << resp.error().Text();
  }
  std::set<int> connections;
  for (const auto& r : product->Requests()) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 1u);
}

}  // namespace
}  // namespace kit
