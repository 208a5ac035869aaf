#include "agent/http/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/httpfake/testing.h"
#include "testsupport/temp/temp.h"

namespace http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using httpfake::StartServer;

// A server that closes the first connections without answering: the helper tries again after
// doubling waits, sends the same request every time, and hands back the first answer.
TEST(RequestHelperTest, RetriesDroppedConnectionsWithDoublingWaits) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  server->DropConnections(3);
  server->Enqueue(httpfake::Answer::Status(500, "busy"));

  utils::RecordingSleeper sleeper;
  RequestConfig config{.Method = "POST",
                       .URL = server->Url("/api/jobs?a=1"),
                       .QueryParams = httpclient::Values{{"c", {"3"}}, {"b", {"x y", "&"}}},
                       .Body = std::map<std::string, json::Value>{{"name", "a<b"}, {"n", 2}},
                       .Headers = {{"content-type", "application/json"}},
                       .UseSSL = true,
                       .Retries = 5,
                       .RetryWaitMax = 60s};
  auto resp = GetHttpClient(config, ClientSettings{.sleeper = &sleeper})->Do();
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 500);  // an answer of any status ends the loop
  EXPECT_EQ(resp->body, "busy");
  EXPECT_THAT(sleeper.Sleeps(), ElementsAre(500ms, 1000ms, 2000ms));

  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/jobs?a=1&b=x+y&b=%26&c=3");
    EXPECT_EQ(r.body, R"({"n":2,"name":"a\u003cb"})");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  }
  EXPECT_TRUE(requests[0].dropped);
  EXPECT_FALSE(requests[3].dropped);
}

TEST(RequestHelperTest, GivesUpAfterTheLastAttemptNamingMethodAndAddress) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  server->DropConnections(100);
  struct Case {
    int retries;
    std::chrono::milliseconds wait_min, wait_max;
    std::vector<std::chrono::nanoseconds> waits;
  };
  const Case cases[] = {
      {0, 0ms, 0ms, {}},
      {4, 10s, 30s, {10s, 20s, 30s, 30s}},
      {3, 0ms, 0ms, {500ms, 1000ms, 2000ms}},  // no limit: keeps doubling
  };
  for (const auto& c : cases) {
    utils::RecordingSleeper sleeper;
    std::string url = server->Url("/x");
    url.insert(url.find("127.0.0.1"), "user:hunter2@");
    RequestConfig config{.Method = "GET",
                         .URL = url,
                         .Headers = {{"Authorization", "Bearer sekrit"}},
                         .Retries = c.retries,
                         .RetryWaitMin = c.wait_min,
                         .RetryWaitMax = c.wait_max};
    auto resp = GetHttpClient(config, ClientSettings{.sleeper = &sleeper})->Do();
    ASSERT_FALSE(resp);
    std::string text = resp.error().Text();
    EXPECT_THAT(text, HasSubstr("error while sending request: GET http://127.0.0.1:"));
    EXPECT_THAT(text, HasSubstr("/x. Error: "));
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    EXPECT_THAT(text, Not(HasSubstr("sekrit")));
    EXPECT_EQ(sleeper.Sleeps(), c.waits) << c.retries;
  }
  // The wait never overflows, however many attempts.
  EXPECT_GT(RetryWait(200, 0ms, 0ms), 0ms);
  EXPECT_EQ(RetryWait(200, 0ms, 60s), 60s);
}

// A server whose certificate comes from a CA the client does not trust is refused, whatever
// UseSSL says; the same server is reached once its CA is trusted.
TEST(RequestHelperTest, CertificatesAreAlwaysVerified) {
  auto dir = temp::Dir::Create();
  ASSERT_TRUE(dir);
  auto server_ca = httpfake::TestCa::Create(dir->path(), "server");
  auto other_ca = httpfake::TestCa::Create(dir->path(), "other");
  ASSERT_TRUE(server_ca && other_ca);
  auto server = StartServer({.cert_file = server_ca->cert_file, .key_file = server_ca->key_file});
  ASSERT_TRUE(server);
  server->On("GET", "/ping", [](const httpfake::RecordedRequest&) {
    return httpfake::Answer::Status(200, "pong");
  });

  for (bool use_ssl : {true, false}) {
    for (const std::string& ca : {other_ca->ca_file, std::string()}) {
      RequestConfig config{.Method = "GET", .URL = server->Url("/ping"), .UseSSL = use_ssl};
      auto resp = GetHttpClient(config, ClientSettings{.ca_file = ca})->Do();
      ASSERT_FALSE(resp) << "UseSSL " << use_ssl << " ca '" << ca << "'";
      EXPECT_THAT(resp.error().Text(), HasSubstr("error while sending request: GET https://"));
    }
    RequestConfig config{.Method = "GET", .URL = server->Url("/ping"), .UseSSL = use_ssl};
    auto ok = GetHttpClient(config, ClientSettings{.ca_file = server_ca->ca_file})->Do();
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->body, "pong");
  }
}

// A product stand-in over TLS that sends a login elsewhere: the helper follows a redirect only
// on the same scheme, host and port, so the token header and the body never reach the other
// port, and the refusal is not retried.
TEST(RequestHelperTest, RedirectsStayOnTheSameOrigin) {
  auto dir = temp::Dir::Create();
  ASSERT_TRUE(dir);
  auto ca = httpfake::TestCa::Create(dir->path(), "product");
  ASSERT_TRUE(ca);
  httpfake::ServerOptions tls{.cert_file = ca->cert_file, .key_file = ca->key_file};
  auto product = StartServer(tls);
  auto elsewhere = StartServer(tls);
  ASSERT_TRUE(product && elsewhere);
  elsewhere->On("*", ".*", [](const httpfake::RecordedRequest&) {
    return httpfake::Answer::Status(200, R"({"token":"stolen"})");
  });
  RequestConfig login{.Method = "POST",
                      .URL = product->Url("/api/login"),
                      .Body = std::map<std::string, json::Value>{{"password", "pw-s3cret"}},
                      .Headers = {{"Authtoken", "t0ken"}, {"X-API-Key", "k3y"}},
                      .Retries = 5};
  for (int status : {307, 302}) {
    product->Enqueue(httpfake::Answer::Redirect(status, elsewhere->Url("/api/login")));
    utils::RecordingSleeper sleeper;
    auto resp =
        GetHttpClient(login, ClientSettings{.sleeper = &sleeper, .ca_file = ca->ca_file})->Do();
    ASSERT_FALSE(resp) << status;
    std::string text = resp.error().Text();
    EXPECT_THAT(text, HasSubstr("error while sending request: POST " + product->Url("/api/login") +
                                ". Error: "));
    EXPECT_THAT(text, HasSubstr(std::to_string(status) + " "));
    EXPECT_THAT(text, Not(HasSubstr("t0ken")));
    EXPECT_THAT(text, Not(HasSubstr("pw-s3cret")));
    EXPECT_TRUE(sleeper.Sleeps().empty());  // the same answer would come again
  }
  EXPECT_EQ(elsewhere->RequestCount(), 0u);
  EXPECT_EQ(product->RequestCount(), 2u);

  // On the product's own origin the login goes on with its header and body.
  product->Enqueue(httpfake::Answer::Redirect(307, "/api/v2/login"));
  product->Enqueue(httpfake::Answer::Status(200, R"({"token":"t"})"));
  auto resp = GetHttpClient(login, ClientSettings{.ca_file = ca->ca_file})->Do();
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  auto last = product->Requests().back();
  EXPECT_EQ(last.path, "/api/v2/login");
  EXPECT_EQ(last.Header("Authtoken").value_or(""), "t0ken");
  EXPECT_EQ(last.body, R"({"password":"pw-s3cret"})");
}

// An answer past the bound fails Do at once: it is named with the bound, never tried again,
// and the bound comes from the settings (256 MiB unless set, so one place serves a test).
TEST(RequestHelperTest, AnswersPastTheBoundAreNotRetried) {
  EXPECT_EQ(ClientSettings{}.max_answer_bytes, size_t{268435456});
  EXPECT_EQ(DefaultClientSettings().max_answer_bytes, size_t{268435456});
  auto server = StartServer();
  ASSERT_TRUE(server);
  RequestConfig config{.Method = "GET", .URL = server->Url("/api/jobs?page=2"), .Retries = 5};
  for (bool chunked : {false, true}) {
    server->Enqueue(httpfake::Answer::Huge(2049, chunked));
    utils::RecordingSleeper sleeper;
    auto resp = GetHttpClient(config, ClientSettings{.sleeper = &sleeper,
                                                     .connections = nullptr,
                                                     .max_answer_bytes = 2048})
                    ->Do();
    ASSERT_FALSE(resp);
    EXPECT_EQ(httpclient::KindOf(resp.error()), httpclient::ErrorKind::kTooLarge);
    EXPECT_THAT(resp.error().Text(), HasSubstr("answer from " + server->Url("/api/jobs") +
                                               " is larger than the bound of 2048 bytes"));
    EXPECT_TRUE(sleeper.Sleeps().empty());
  }
  EXPECT_EQ(server->RequestCount(), 2u);
  server->Enqueue(httpfake::Answer::Huge(2048, true));
  auto at_bound =
      GetHttpClient(config, ClientSettings{.connections = nullptr, .max_answer_bytes = 2048})->Do();
  ASSERT_TRUE(at_bound) << at_bound.error().Text();
  EXPECT_EQ(at_bound->body.size(), 2048u);
}

// Every Do makes a client of its own, yet a paged read goes over one kept-open connection;
// without the shared cache each request opens its own.
TEST(RequestHelperTest, RequestsShareKeptOpenConnections) {
  auto dir = temp::Dir::Create();
  ASSERT_TRUE(dir);
  auto ca = httpfake::TestCa::Create(dir->path(), "product");
  ASSERT_TRUE(ca);
  auto product =
      StartServer({.cert_file = ca->cert_file, .key_file = ca->key_file, .keep_alive = true});
  ASSERT_TRUE(product);
  product->On("GET", "/api/jobs", [](const httpfake::RecordedRequest& r) {
    return httpfake::Answer::Status(200, r.query);
  });
  for (bool shared : {true, false}) {
    ClientSettings settings{.ca_file = ca->ca_file};
    if (!shared) settings.connections = nullptr;
    const size_t before = product->RequestCount();
    for (int page = 1; page <= 3; ++page) {
      RequestConfig config{.Method = "GET",
                           .URL = product->Url("/api/jobs"),
                           .QueryParams = httpclient::Values{{"page", {std::to_string(page)}}}};
      auto resp = GetHttpClient(config, settings)->Do();
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->body, "page=" + std::to_string(page));
    }
    auto requests = product->Requests();
    std::set<int> connections;
    for (size_t i = before; i < requests.size(); ++i) connections.insert(requests[i].connection);
    EXPECT_EQ(connections.size(), shared ? 1u : 3u) << (shared ? "shared" : "own");
  }
}

// How Do builds a request: canonical header names, the form only for the exact header, the
// query joined to the address's own, and no header or body the caller did not ask for.
TEST(RequestHelperTest, BuildsHeadersBodyAndQuery) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  using Body = std::map<std::string, json::Value>;
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::optional<Body> body;
    std::optional<httpclient::Values> query;
    std::string target;
    std::string sent_body;
  };
  const Body members{{"b", "x y"}, {"a", 1}, {"c", true}};
  const std::string form = "application/x-www-form-urlencoded";
  const Case cases[] = {
      {"form", {{"Content-Type", form}}, members, std::nullopt, "/p?a=1", "a=1&b=x+y&c=true"},
      {"form header not written as given",
       {{"content-type", form}},
       members,
       httpclient::Values{},
       "/p?a=1&",
       R"({"a":1,"b":"x y","c":true})"},
      {"form value with a parameter",
       {{"Content-Type", form + "; charset=utf-8"}},
       members,
       httpclient::Values{{"c", {"3"}}, {"a", {"1", "2"}}},
       "/p?a=1&a=1&a=2&c=3",
       R"({"a":1,"b":"x y","c":true})"},
      {"empty form", {{"Content-Type", form}}, Body{}, std::nullopt, "/p?a=1", ""},
      {"empty JSON", {}, Body{}, std::nullopt, "/p?a=1", "{}"},
      {"no body", {{"x-api-key", "k"}}, std::nullopt, std::nullopt, "/p?a=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Enqueue(httpfake::Answer::Status(204));
    RequestConfig config{.Method = "POST",
                         .URL = server->Url("/p?a=1"),
                         .QueryParams = c.query,
                         .Body = c.body,
                         .Headers = c.headers};
    auto resp = GetHttpClient(config)->Do();
    ASSERT_TRUE(resp) << resp.error().Text();
    auto requests = server->Requests();
    ASSERT_FALSE(requests.empty());
    const auto& r = requests.back();
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.sent_body);
    for (const auto& [name, value] : r.headers) {
      if (c.headers.empty()) {
        EXPECT_NE(name, "Content-Type");  // none of the helper's own
      }
      EXPECT_NE(name, "content-type");
      EXPECT_NE(name, "x-api-key");
    }
    if (c.name == "no body") {
      EXPECT_EQ(r.Header("X-Api-Key").value_or(""), "k");
    }
  }

  // A header value with a line break is refused before anything is sent; so is a bad method.
  size_t before = server->Requests().size();
  RequestConfig split{.Method = "GET",
                      .URL = server->Url("/p"),
                      .Headers = {{"Authorization", "Bearer t\r\nX-Evil: 1"}}};
  auto refused = GetHttpClient(split)->Do();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("error while creating request: "));
  EXPECT_THAT(refused.error().Text(), Not(HasSubstr("Bearer")));
  RequestConfig bad_method{.Method = "GE T", .URL = server->Url("/p")};
  refused = GetHttpClient(bad_method)->Do();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("error while creating request: "));
  EXPECT_EQ(server->Requests().size(), before);
}

}  // namespace
}  // namespace http
