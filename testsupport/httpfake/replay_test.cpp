#include "testsupport/httpfake/replay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/httpclient/client.h"
#include "testsupport/temp/temp.h"

namespace httpfake {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ReplayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = TestCa::Create(dir_.path());
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_ = *ca;
    auto started = Replayer::Start(PLV_TEST_DATA_DIR, ca_);
    ASSERT_TRUE(started) << started.error().Text();
    product_ = std::move(*started);
  }

  utils::Result<httpclient::Response> Send(const std::string& method, const std::string& target) {
    httpclient::Client client({.proxy = httpclient::ProxyMode::kDirect, .ca_file = ca_.ca_file});
    return client.Do({.method = method, .url = product_->Url(target)});
  }

  temp::Dir dir_;
  TestCa ca_;
  std::unique_ptr<Replayer> product_;
};

// Matching by query ignores order and escaping; a route without a query takes none unless
// told otherwise; replies are used in turn, the last one for good.
TEST_F(ReplayerTest, RoutesMatchMethodPathAndQuery) {
  product_->On("GET", "/items?b=x+y&a=1", Reply::Status(200, "query"));
  product_->On("GET", "/items", Reply::Status(200, "plain")).Then(Reply::Status(201, "again"));
  product_->On("GET", "/any", Reply::Status(200, "any")).AnyQuery();
  product_->On("POST", "/items", Reply::Status(202, "posted"));
  product_->On("GET", "/a%2Fb", Reply::Status(200, "escaped"));
  product_->On("GET", "/missing", "no_such_file.json");

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/items?a=1&b=x%20y", 200, "query"},
      {"GET", "/items", 200, "plain"},
      {"GET", "/items", 201, "again"},
      {"GET", "/items", 201, "again"},
      {"GET", "/items?a=2&b=x+y", 404, "no route for GET /items?a=2&b=x+y"},
      {"GET", "/any?whatever=1", 200, "any"},
      {"POST", "/items", 202, "posted"},
      {"DELETE", "/items", 404, "no route for DELETE /items"},
      {"GET", "/a%2Fb", 200, "escaped"},
      {"GET", "/a/b", 404, "no route for GET /a/b"},
      {"GET", "/missing", 500, "the reply file no_such_file.json is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto resp = Send(c.method, c.target);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
  }
  auto unmatched = product_->Unmatched();
  ASSERT_EQ(unmatched.size(), 3u);
  EXPECT_EQ(unmatched[0].target, "/items?a=2&b=x+y");
  EXPECT_EQ(unmatched[1].method, "DELETE");
  EXPECT_EQ(unmatched[2].path, "/a/b");
  EXPECT_THAT(product_->Problems(), ElementsAre(HasSubstr("no_such_file.json")));
  EXPECT_EQ(product_->RequestsTo("GET", "/items").size(), 5u);
  EXPECT_EQ(product_->Requests().size(), std::size(cases));
}

// A reply file is served with the type of its extension and the stand-in's own address in
// place of {{base_url}}; the faults cut, stall or drop the answer.
TEST_F(ReplayerTest, FilesAndFaults) {
  product_->On("GET", "/page", "page.json");
  product_->On("GET", "/xml", Reply::File("page.json").Header("Content-Type", "text/xml"));
  product_->On("GET", "/cut", Reply("page.json").Truncate(10));
  product_->On("GET", "/drop", Reply::Drop()).Then(Reply::Status(204));

  auto page = Send("GET", "/page");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(page->body, R"({"items": [{"id": "a-1"}], "next": ")" + product_->Url() +
                            R"(/items?cursor=2", "self": ")" + product_->Url() + "/items\"}\n");
  auto xml = Send("GET", "/xml");
  ASSERT_TRUE(xml);
  EXPECT_EQ(xml->Header("Content-Type").value_or(""), "text/xml");

  auto cut = Send("GET", "/cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(httpclient::KindOf(cut.error()), httpclient::ErrorKind::kTransport);
  EXPECT_FALSE(Send("GET", "/drop"));
  auto second = Send("GET", "/drop");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->status, 204);
  auto drops = product_->RequestsTo("GET", "/drop");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_TRUE(drops[0].dropped);
  EXPECT_FALSE(drops[1].dropped);

  // A stalled product answers nothing until the client gives up.
  product_->On("GET", "/stall", Reply::Stall(std::chrono::seconds(10)));
  httpclient::Client impatient({.proxy = httpclient::ProxyMode::kDirect,
                                .timeout = std::chrono::milliseconds(300),
                                .ca_file = ca_.ca_file});
  auto stalled = impatient.Do({.method = "GET", .url = product_->Url("/stall")});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(httpclient::KindOf(stalled.error()), httpclient::ErrorKind::kTransport);
}

// Hostile answers: a generated body of any size, announced or chunked, that the stand-in never
// holds whole; an echo of the request as a debugging proxy would send it; and a catch-all that
// answers whatever no route matched, so those requests count as answered.
TEST_F(ReplayerTest, HugeEchoAndCatchAll) {
  product_->On("GET", "/huge", Reply::Huge(3 << 20));
  product_->On("GET", "/chunked", Reply::Huge(100000, 503).Chunked());
  product_->On("POST", "/login?x=1", Reply::Echo(400).Header("X-Product", "p"));
  product_->OnAnyRequest(Reply::Echo(401)).Then(Reply::Status(500, "down"));

  auto huge = Send("GET", "/huge");
  ASSERT_TRUE(huge) << huge.error().Text();
  EXPECT_EQ(huge->Header("Content-Length"), std::to_string(3 << 20));
  EXPECT_TRUE(huge->body == GeneratedBytes(0, 3 << 20));
  auto chunked = Send("GET", "/chunked");
  ASSERT_TRUE(chunked) << chunked.error().Text();
  EXPECT_EQ(chunked->status, 503);
  EXPECT_EQ(chunked->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked->Header("Content-Length"), std::nullopt);
  EXPECT_TRUE(chunked->body == GeneratedBytes(0, 100000));

  // A client that stops reading early ends only its own connection.
  httpclient::Client bounded(
      {.proxy = httpclient::ProxyMode::kDirect, .ca_file = ca_.ca_file, .max_answer_bytes = 4096});
  auto cut = bounded.Do({.url = product_->Url("/huge")});
  ASSERT_FALSE(cut);
  EXPECT_EQ(httpclient::KindOf(cut.error()), httpclient::ErrorKind::kTooLarge);

  httpclient::Client client({.proxy = httpclient::ProxyMode::kDirect, .ca_file = ca_.ca_file});
  httpclient::Request login{.method = "POST", .url = product_->Url("/login?x=1")};
  login.headers = {{"Authorization", "Basic dTpw"}, {"Content-Type", "application/json"}};
  login.body = R"({"password":"pw"})";
  auto echo = client.Do(login);
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(echo->status, 400);
  EXPECT_EQ(echo->Header("Content-Type"), "text/plain");
  EXPECT_EQ(echo->Header("X-Product"), "p");
  const std::string port = std::to_string(product_->port());
  EXPECT_EQ(echo->body, "POST /login?x=1 HTTP/1.1\nHost: 127.0.0.1:" + port +
                            "\nAuthorization: Basic dTpw\nContent-Type: application/json\n"
                            "Content-Length: 17\n\n{\"password\":\"pw\"}");

  auto any = Send("DELETE", "/whatever?y=2");
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_EQ(any->status, 401);
  EXPECT_THAT(any->body, ::testing::StartsWith("DELETE /whatever?y=2 HTTP/1.1\n"));
  auto then = Send("GET", "/other");
  ASSERT_TRUE(then) << then.error().Text();
  EXPECT_EQ(then->status, 500);
  EXPECT_EQ(then->body, "down");
  EXPECT_TRUE(product_->Unmatched().empty());
}

// The stand-in speaks TLS with the test CA's certificate only: a client that trusts another
// CA gets no answer.
TEST_F(ReplayerTest, ServesTlsWithTheTestCa) {
  product_->On("GET", "/", Reply::Status(200, "ok"));
  auto ok = Send("GET", "/");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "ok");
  EXPECT_TRUE(product_->Requests()[0].tls);

  auto other = TestCa::Create(dir_.path(), "other");
  ASSERT_TRUE(other);
  httpclient::Client stranger({.proxy = httpclient::ProxyMode::kDirect, .ca_file = other->ca_file});
  EXPECT_FALSE(stranger.Do({.method = "GET", .url = product_->Url("/")}));
}

}  // namespace
}  // namespace httpfake
