#include "base/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "testsupport/httpfake/raw.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/httpfake/testing.h"
#include "testsupport/temp/temp.h"

namespace httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using httpfake::StartServer;
using temp::ReadFile;
using temp::ScopedEnv;

// Bytes that differ from offset to offset, so a misplaced block shows.
std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

Client DirectClient(ClientOptions options = {}) {
  options.proxy = ProxyMode::kDirect;
  return Client(options);
}

TEST(ClientTest, ReportsStatusReasonHeadersAndBody) {
  auto server = StartServer();
  struct Case {
    httpfake::Answer answer;
    int status;
    std::string reason;
  };
  httpfake::Answer teapot = httpfake::Answer::Status(418, "short and stout");
  teapot.reason = "I'm a teapot";
  teapot.headers = {{"X-Multi", "one"},
                    {"x-multi", "two"},
                    {"Content-Type", "text/plain"},
                    {"X-Padded", "\t inner  blanks \t"},
                    {"X-Blank", ""}};
  httpfake::Answer no_reason = httpfake::Answer::Status(299);
  no_reason.reason = " ";
  const Case cases[] = {
      {httpfake::Answer::Status(200, "fine"), 200, "OK"},
      {httpfake::Answer::Status(404, "{\"message\":\"gone\"}"), 404, "Not Found"},
      {httpfake::Answer::Status(503), 503, "Service Unavailable"},
      {teapot, 418, "I'm a teapot"},
      {no_reason, 299, ""},
  };
  Client client = DirectClient();
  for (const auto& c : cases) {
    server->Enqueue(c.answer);
    auto resp = client.Do({.url = server->Url("/status")});
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->reason, c.reason);
    EXPECT_EQ(resp->body, c.answer.body);
    EXPECT_FALSE(resp->body_truncated);
  }
  // The teapot's headers: in order, repeated names kept, lookup without regard to case.
  server->Enqueue(teapot);
  auto resp = client.Do({.url = server->Url("/h")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Header("X-MULTI"), "one");
  EXPECT_EQ(resp->Header("content-type"), "text/plain");
  EXPECT_EQ(resp->Header("Missing"), std::nullopt);
  // Blanks and tabs around a value and the line end go; blanks inside stay.
  EXPECT_EQ(resp->Header("X-Padded"), "inner  blanks");
  EXPECT_EQ(resp->Header("X-Blank"), "");
  std::vector<std::string> multi;
  for (const auto& [n, v] : resp->headers) {
    if (n == "X-Multi" || n == "x-multi") multi.push_back(v);
  }
  EXPECT_THAT(multi, ::testing::ElementsAre("one", "two"));
}

TEST(ClientTest, SendsMethodsHeadersAndBodiesAsGiven) {
  auto server = StartServer();
  Client client = DirectClient();
  struct Case {
    Request request;
    std::string method;
    std::string body;
    std::optional<std::string> content_length;
    std::optional<std::string> content_type;
  };
  Request raw{.method = "POST", .url = server->Url("/raw?x=1&y=a+b")};
  raw.body = "{\"a\":\"<&>\"}";
  Request typed{.method = "PUT", .url = server->Url("/typed")};
  typed.headers = {{"Content-Type", "application/json"}};
  typed.body = "{}";
  Request form{.method = "POST", .url = server->Url("/form")};
  form.form = Values{{"grant_type", {"client credentials"}}, {"a", {"1&2"}}};
  const Case cases[] = {
      {{.method = "GET", .url = server->Url("/get")}, "GET", "", std::nullopt, std::nullopt},
      {{.method = "DELETE", .url = server->Url("/del")}, "DELETE", "", std::nullopt, std::nullopt},
      {{.method = "POST", .url = server->Url("/empty")}, "POST", "", "0", std::nullopt},
      {raw, "POST", "{\"a\":\"<&>\"}", "11", std::nullopt},
      {typed, "PUT", "{}", "2", "application/json"},
      {form, "POST", "a=1%262&grant_type=client+credentials", "37",
       "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    server->Enqueue(httpfake::Answer::Status(200));
    auto resp = client.Do(c.request);
    ASSERT_TRUE(resp) << resp.error().Text();
    auto got = server->Requests().back();
    EXPECT_EQ(got.method, c.method) << c.request.url;
    EXPECT_EQ(got.body, c.body) << c.request.url;
    EXPECT_EQ(got.Header("Content-Length"), c.content_length) << c.request.url;
    EXPECT_EQ(got.Header("Content-Type"), c.content_type) << c.request.url;
    // Nothing of curl's own beyond the transport fields.
    EXPECT_EQ(got.Header("Accept"), std::nullopt);
    EXPECT_EQ(got.Header("Expect"), std::nullopt);
    EXPECT_EQ(got.Header("User-Agent"), std::nullopt);
  }
  auto requests = server->Requests();
  EXPECT_EQ(requests[3].path, "/raw");
  EXPECT_EQ(requests[3].query, "x=1&y=a+b");

  // Caller's headers in order, with repeats and an empty value; basic authentication.
  Request h{.url = server->Url("/headers")};
  h.headers = {
      {"Accept", "application/json"}, {"X-Tenant", "t-1"}, {"X-Tenant", "t-2"}, {"X-Empty", ""}};
  h.basic_auth = BasicAuth{"agent", "pa:ss"};
  server->Enqueue(httpfake::Answer::Status(200));
  ASSERT_TRUE(client.Do(h));
  auto got = server->Requests().back();
  EXPECT_EQ(got.Header("Accept"), "application/json");
  EXPECT_EQ(got.Header("X-Empty"), "");
  std::vector<std::string> tenants;
  for (const auto& [n, v] : got.headers) {
    if (n == "X-Tenant") tenants.push_back(v);
  }
  EXPECT_THAT(tenants, ::testing::ElementsAre("t-1", "t-2"));
  EXPECT_EQ(got.Header("Authorization"), "Basic YWdlbnQ6cGE6c3M=");  // agent:pa:ss

  // Dot segments are resolved unless the path is to be sent as it is (a signed request), and a
  // kept handle does not carry that over to the next request.
  Client kept = DirectClient({.connections = std::make_shared<ConnectionCache>()});
  for (bool as_is : {true, false}) {
    server->Enqueue(httpfake::Answer::Status(200));
    ASSERT_TRUE(kept.Do({.url = server->Url("/v1/a/../b/./c?q=1"), .path_as_is = as_is}));
    EXPECT_EQ(server->Requests().back().path, as_is ? "/v1/a/../b/./c" : "/v1/b/c");
    EXPECT_EQ(server->Requests().back().query, "q=1");
  }
}

TEST(ClientTest, RefusesBadRequestsBeforeSending) {
  auto server = StartServer();
  Client client = DirectClient();
  auto with_header = [&](std::string value) {
    Request r{.url = server->Url("/")};
    r.headers = {{"X-Connection-Agent-Id", std::move(value)}};
    return r;
  };
  Request two_bodies{.method = "POST", .url = server->Url("/")};
  two_bodies.body = "x";
  two_bodies.form = Values{{"a", {"b"}}};
  Request bad_name{.url = server->Url("/")};
  bad_name.headers = {{"Bad Name", "v"}};
  Request missing_file{.method = "POST", .url = server->Url("/")};
  missing_file.multipart = {MultipartPart::File("data", "/nonexistent/export.db")};
  struct Case {
    Request request;
    std::string error_part;
  };
  const Case cases[] = {
      {with_header("id\r\nX-Injected: 1"), "\"X-Connection-Agent-Id\" holds a line break"},
      {with_header("id\nX-Injected: 1"), "line break"},
      {with_header("id\rX"), "line break"},
      {with_header(std::string("id\0x", 4)), "NUL"},
      {bad_name, "invalid header name"},
      {{.method = "GE T", .url = server->Url("/")}, "invalid method"},
      {{.url = "ftp://127.0.0.1/file"}, "only http and https"},
      {{.url = "file:///etc/passwd"}, "only http and https"},
      {{.url = "127.0.0.1/no-scheme"}, "invalid address"},
      {{.url = "http://[::1/x"}, "invalid address"},
      {two_bodies, "one body"},
      {missing_file, "/nonexistent/export.db"},
  };
  for (const auto& c : cases) {
    auto resp = client.Do(c.request);
    ASSERT_FALSE(resp) << c.request.url;
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kRequest);
    EXPECT_THAT(resp.error().Text(), HasSubstr(c.error_part));
    EXPECT_THAT(resp.error().Text(), Not(HasSubstr("X-Injected")));
  }
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST(ClientTest, StreamsMultipartFileFromDisk) {
  // A small receive buffer keeps the client from running far ahead of the server: when the
  // server holds still after the first bytes, the file's tail has not been read yet. The
  // test then rewrites the tail, and the server must receive the new bytes.
  auto dir = temp::Dir::Create();
  ASSERT_TRUE(dir);
  const size_t kSize = 16 << 20;
  const size_t kTail = 1 << 20;
  std::string content = Pattern(kSize, 1);
  std::string path = dir->File("export 1.db");
  std::ofstream(path, std::ios::binary) << content;

  auto server = StartServer({.receive_buffer = 64 * 1024});
  server->Enqueue(httpfake::Answer::Status(201, "{}"));
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  server->OnBodyProgress(256 * 1024, [&] {
    reached.set_value();
    released.wait();
  });

  Request r{.method = "POST", .url = server->Url("/connections/c1/agent/data-collect/inventory")};
  r.headers = {{"Accept", "application/json"}, {"Content-Type", "ignored/for-multipart"}};
  r.multipart = {MultipartPart::Field("started_at", "2024-01-01 00:00:00"),
                 MultipartPart::Field("ended_at", "2024-01-02 00:00:00"),
                 MultipartPart::File("data", path)};
  Client client = DirectClient();
  auto pending = std::async(std::launch::async, [&] { return client.Do(r); });

  ASSERT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
  std::string new_tail = Pattern(kTail, 2);
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(kSize - kTail));
    f.write(new_tail.data(), static_cast<std::streamsize>(kTail));
  }
  content.replace(kSize - kTail, kTail, new_tail);
  release.set_value();

  auto resp = pending.get();
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  auto got = server->Requests().at(0);
  EXPECT_THAT(got.Header("Content-Type").value_or(""),
              ::testing::StartsWith("multipart/form-data; boundary="));
  EXPECT_TRUE(got.Header("Content-Length"));  // the size is known up front: no chunks
  ASSERT_EQ(got.parts.size(), 3u);
  EXPECT_EQ(got.parts[0].name, "started_at");
  EXPECT_EQ(got.parts[0].data, "2024-01-01 00:00:00");
  EXPECT_EQ(got.parts[0].filename, std::nullopt);
  EXPECT_EQ(got.parts[1].name, "ended_at");
  EXPECT_EQ(got.parts[2].name, "data");
  EXPECT_EQ(got.parts[2].filename, "export 1.db");
  EXPECT_EQ(got.parts[2].content_type, "application/octet-stream");
  EXPECT_EQ(got.parts[2].data.size(), kSize);
  EXPECT_TRUE(got.parts[2].data == content) << "the file arrived altered";
}

TEST(ClientTest, DownloadsToFile) {
  auto dir = temp::Dir::Create();
  ASSERT_TRUE(dir);
  auto server = StartServer();
  Client client = DirectClient();
  const std::string program = Pattern(3 << 20, 3);

  server->Enqueue(httpfake::Answer::Status(200, program));
  Request r{.url = server->Url("/1.5.21/Linux/X64/kestrum")};
  r.download_path = dir->File("kestrum.tmp");
  auto resp = client.Do(r);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
  EXPECT_TRUE(ReadFile(r.download_path) == program);

  // An error answer stays in memory; the file is left empty.
  server->Enqueue(httpfake::Answer::Status(404, "<Error>NoSuchKey</Error>"));
  resp = client.Do(r);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "<Error>NoSuchKey</Error>");
  EXPECT_EQ(ReadFile(r.download_path), "");

  // A body that ends before its announced length is a transport failure.
  httpfake::Answer cut = httpfake::Answer::Status(200, program);
  cut.body_bytes_sent = 1000;
  server->Enqueue(cut);
  resp = client.Do(r);
  ASSERT_FALSE(resp);
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTransport);

  // A download file that cannot be created is refused before anything is sent.
  size_t before = server->RequestCount();
  r.download_path = dir->File("missing/kestrum.tmp");
  resp = client.Do(r);
  ASSERT_FALSE(resp);
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kRequest);
  EXPECT_EQ(server->RequestCount(), before);
}

TEST(ClientTest, CapsTheBodyKeptInMemory) {
  auto server = StartServer();
  Client client = DirectClient();
  const std::string body(100, 'v');
  struct Case {
    size_t cap;
    size_t kept;
    bool truncated;
  };
  for (const Case& c : {Case{10, 10, true}, Case{100, 100, false}, Case{0, 100, false}}) {
    server->Enqueue(httpfake::Answer::Status(200, body));
    auto resp = client.Do({.url = server->Url("/version.txt"), .max_body_bytes = c.cap});
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.kept) << c.cap;
    EXPECT_EQ(resp->body_truncated, c.truncated) << c.cap;
  }
}

// Every answer is read under the client's bound: an announced length past it fails before the
// body is read, a body that grows past it (chunked) fails as it does, into memory or into a
// download file; an answer of exactly the bound passes. A request's own cut at or below the
// bound still cuts instead of failing.
TEST(AnswerBoundTest, AnswersPastTheBoundFail) {
  auto dir = temp::Dir::Create();
  ASSERT_TRUE(dir);
  auto server = StartServer();
  constexpr size_t kBound = 1000;
  Client client = DirectClient({.max_answer_bytes = kBound});
  struct Case {
    std::string name;
    httpfake::Answer answer;
    bool download = false;
    size_t cut = 0;  // the request's max_body_bytes
    bool fails = false;
    size_t kept = 0;  // bytes of the answer read, when it does not fail
  };
  const Case cases[] = {
      {"announced, one past", httpfake::Answer::Huge(kBound + 1), false, 0, true},
      {"chunked, one past", httpfake::Answer::Huge(kBound + 1, true), false, 0, true},
      {"announced, far past", httpfake::Answer::Huge(size_t{1} << 40), false, 0, true},
      {"chunked, far past", httpfake::Answer::Huge(64 << 20, true), false, 0, true},
      {"announced, at the bound", httpfake::Answer::Huge(kBound), false, 0, false, kBound},
      {"chunked, at the bound", httpfake::Answer::Huge(kBound, true), false, 0, false, kBound},
      {"download, announced past", httpfake::Answer::Huge(kBound + 1), true, 0, true},
      {"download, chunked past", httpfake::Answer::Huge(kBound + 1, true), true, 0, true},
      {"download, at the bound", httpfake::Answer::Huge(kBound, true), true, 0, false, kBound},
      {"error answer of a download, past", httpfake::Answer::Huge(kBound + 1, true, 404), true, 0,
       true},
      {"cut below the bound", httpfake::Answer::Huge(5000), false, 500, false, 500},
      {"cut above the bound", httpfake::Answer::Huge(5000, true), false, 2000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Enqueue(c.answer);
    Request r{.url = "http://agent:pw@127.0.0.1:" + std::to_string(server->port()) +
                     "/api/jobs?token=s3cr3t#frag",
              .max_body_bytes = c.cut};
    if (c.download) r.download_path = dir->File("answer.bin");
    auto resp = client.Do(r);
    if (c.fails) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTooLarge);
      const std::string text = resp.error().Text();
      EXPECT_THAT(text, HasSubstr("answer from " + server->Url("/api/jobs") +
                                  " is larger than the bound of 1000 bytes"));
      for (const char* leak : {"s3cr3t", "pw", "frag", "agent:"}) {
        EXPECT_THAT(text, Not(HasSubstr(leak)));
      }
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Text();
    std::string got = c.download ? ReadFile(r.download_path) : resp->body;
    EXPECT_TRUE(got == httpfake::GeneratedBytes(0, c.kept)) << got.size();
    EXPECT_EQ(resp->body_truncated, c.cut != 0);
  }
  // An announced length past the bound is refused before the body comes; the name says how
  // much was announced.
  server->Enqueue(httpfake::Answer::Huge(kBound + 1));
  auto announced = client.Do({.url = server->Url("/big")});
  ASSERT_FALSE(announced);
  EXPECT_THAT(announced.error().Text(), HasSubstr("(it announces 1001 bytes)"));

  // The server lived through the clients that hung up on it; a HEAD answer announces a length
  // but brings no body.
  server->Enqueue(httpfake::Answer::Huge(kBound * 10));
  auto head = client.Do({.method = "HEAD", .url = server->Url("/big")});
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->Header("Content-Length"), "10000");
}

// A connection whose answer passed the bound is not kept: the next request over the cache
// gets its own answer, not the rest of the one before.
TEST(AnswerBoundTest, CutConnectionsAreNotReused) {
  auto server = StartServer({.keep_alive = true});
  Client client =
      DirectClient({.connections = std::make_shared<ConnectionCache>(), .max_answer_bytes = 1000});
  for (bool chunked : {false, true}) {
    server->Enqueue(httpfake::Answer::Huge(1 << 20, chunked));
    server->Enqueue(httpfake::Answer::Status(200, "next"));
    ASSERT_FALSE(client.Do({.url = server->Url("/big")}));
    auto next = client.Do({.url = server->Url("/small")});
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->body, "next");
    EXPECT_NE(server->Requests().back().connection,
              server->Requests()[server->Requests().size() - 2].connection);
  }
}

// The default bound, 256 MiB, is what a client has unless it sets another; the hub client's
// is its own (agent/http).
TEST(AnswerBoundTest, DefaultBound) {
  EXPECT_EQ(ClientOptions{}.max_answer_bytes, size_t{268435456});
  EXPECT_EQ(Client().options().max_answer_bytes, kDefaultMaxAnswerBytes);
  auto server = StartServer();
  server->Enqueue(httpfake::Answer::Huge(kDefaultMaxAnswerBytes + 1));
  auto resp = DirectClient().Do({.url = server->Url("/export")});
  ASSERT_FALSE(resp);
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTooLarge);
  EXPECT_THAT(resp.error().Text(), HasSubstr("the bound of 268435456 bytes"));
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = temp::Dir::Create();
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    auto known = httpfake::TestCa::Create(dir_->path(), "known");
    ASSERT_TRUE(known) << known.error().Text();
    auto unknown = httpfake::TestCa::Create(dir_->path(), "unknown");
    ASSERT_TRUE(unknown) << unknown.error().Text();
    known_ = *known;
    unknown_ = *unknown;
  }
  std::optional<temp::Dir> dir_;
  httpfake::TestCa known_, unknown_;
};

TEST_F(TlsTest, TrustsTheGivenCaOnly) {
  auto server = StartServer({.cert_file = known_.cert_file, .key_file = known_.key_file});
  server->Enqueue(httpfake::Answer::Status(200, "secure"));
  server->Enqueue(httpfake::Answer::Status(200, "secure"));

  for (const std::string& url : {server->Url("/v"), server->LocalhostUrl("/v")}) {
    auto resp = DirectClient({.ca_file = known_.ca_file}).Do({.url = url});
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body, "secure");
  }
  EXPECT_TRUE(server->Requests().at(0).tls);

  // Another CA, or the machine's trust store, does not vouch for the server.
  for (const std::string& ca : {unknown_.ca_file, std::string()}) {
    auto resp = DirectClient({.ca_file = ca}).Do({.url = server->Url("/v")});
    ASSERT_FALSE(resp) << "accepted with CA file \"" << ca << "\"";
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTransport);
    EXPECT_THAT(resp.error().Text(), HasSubstr("certificate"));
    EXPECT_THAT(resp.error().Text(), HasSubstr("127.0.0.1"));
  }
  EXPECT_EQ(server->RequestCount(), 2u);
}

TEST(RedirectTest, CredentialsNeverFollowToAnotherHost) {
  auto target = StartServer();
  auto origin = StartServer();
  // Same server under another host name, and another port on the same address.
  const std::string elsewhere[] = {target->LocalhostUrl("/landing"), target->Url("/landing")};
  Client client = DirectClient();
  for (const auto& location : elsewhere) {
    origin->Enqueue(httpfake::Answer::Redirect(302, location));
    target->Enqueue(httpfake::Answer::Status(200, "landed"));
    Request r{.url = origin->Url("/start")};
    r.headers = {{"Authorization", "Bearer tok3n"}, {"Cookie", "session=s3"}, {"X-Other", "kept"}};
    auto resp = client.Do(r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body, "landed");
    EXPECT_EQ(resp->effective_url, location);
    auto got = target->Requests().back();
    EXPECT_EQ(got.path, "/landing");
    EXPECT_EQ(got.Header("Authorization"), std::nullopt) << location;
    EXPECT_EQ(got.Header("Cookie"), std::nullopt) << location;
    EXPECT_EQ(got.Header("X-Other"), "kept");

    // Basic authentication, given as an option or in the address, stays behind too.
    origin->Enqueue(httpfake::Answer::Redirect(307, location));
    target->Enqueue(httpfake::Answer::Status(200));
    Request basic{.url = origin->Url("/start")};
    basic.basic_auth = BasicAuth{"u", "p"};
    ASSERT_TRUE(client.Do(basic));
    EXPECT_EQ(target->Requests().back().Header("Authorization"), std::nullopt);
    origin->Enqueue(httpfake::Answer::Redirect(307, location));
    target->Enqueue(httpfake::Answer::Status(200));
    std::string with_userinfo = "http://u:p@127.0.0.1:" + std::to_string(origin->port()) + "/s";
    ASSERT_TRUE(client.Do({.url = with_userinfo}));
    EXPECT_TRUE(origin->Requests().back().Header("Authorization"));
    EXPECT_EQ(target->Requests().back().Header("Authorization"), std::nullopt);
  }

  // On the same host and port they stay.
  origin->Enqueue(httpfake::Answer::Redirect(302, "/next"));
  origin->Enqueue(httpfake::Answer::Status(200));
  Request same{.url = origin->Url("/start")};
  same.headers = {{"Authorization", "Bearer tok3n"}};
  ASSERT_TRUE(client.Do(same));
  EXPECT_EQ(origin->Requests().back().path, "/next");
  EXPECT_EQ(origin->Requests().back().Header("Authorization"), "Bearer tok3n");
}

TEST(RedirectTest, FollowsOnlyHttpAndWithinLimits) {
  auto server = StartServer();
  Client client = DirectClient({.max_redirects = 3});

  // A POST answered 303 goes on as a GET without the body.
  server->Enqueue(httpfake::Answer::Redirect(303, "/done"));
  server->Enqueue(httpfake::Answer::Status(200, "ok"));
  Request post{.method = "POST", .url = server->Url("/submit")};
  post.body = "payload";
  auto resp = client.Do(post);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(server->Requests().back().method, "GET");
  EXPECT_EQ(server->Requests().back().body, "");

  for (const std::string location :
       {"ftp://127.0.0.1:1/file", "file:///etc/passwd", "gopher://127.0.0.1:1/x"}) {
    server->Enqueue(httpfake::Answer::Redirect(302, location));
    resp = client.Do({.url = server->Url("/r")});
    ASSERT_FALSE(resp) << location;
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTransport);
    EXPECT_THAT(resp.error().Text(), HasSubstr("redirect")) << location;
  }

  server->On("GET", "/loop", [](const httpfake::RecordedRequest&) {
    return httpfake::Answer::Redirect(302, "/loop");
  });
  resp = client.Do({.url = server->Url("/loop")});
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Text(), HasSubstr("redirects"));

  // Not following: the 3xx answer itself comes back.
  resp = DirectClient({.follow_redirects = false}).Do({.url = server->Url("/loop")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("Location"), "/loop");
}

// A client that follows redirects only on the same scheme, host and port: a login redirected
// anywhere else ends with the redirect's status, and its token header and body never leave
// for the other address, whatever the status (307 and 308 would resend the body).
TEST(RedirectTest, SameOriginOnlyKeepsTokensAndBodiesHome) {
  auto origin = StartServer();
  auto other = StartServer();
  Client client = DirectClient({.redirects = RedirectPolicy::kSameOrigin});
  const std::string other_scheme = "https://127.0.0.1:" + std::to_string(origin->port());
  struct Case {
    int status;
    std::string location;
    std::string named;  // in the error: the status line and the origin pointed to
  };
  const Case cases[] = {
      {307, other->Url("/login"), "307 Temporary Redirect, a redirect to " + other->Url()},
      {308, other->Url("/login"), "308 Permanent Redirect"},
      {302, "//127.0.0.1:" + std::to_string(other->port()) + "/login", "302 Found"},
      {301, origin->LocalhostUrl("/login"), "localhost:" + std::to_string(origin->port())},
      {307, other_scheme + "/login", other_scheme},
      {303, "ftp://127.0.0.1/x", "303 See Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    size_t before = origin->RequestCount();
    origin->Enqueue(httpfake::Answer::Redirect(c.status, c.location));
    Request login{.method = "POST", .url = origin->Url("/login")};
    login.headers = {{"Authtoken", "t0ken"}, {"X-API-Key", "k3y"}};
    login.body = "{\"password\":\"pw\"}";
    auto resp = client.Do(login);
    ASSERT_FALSE(resp);
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kRedirect);
    EXPECT_THAT(resp.error().Text(), HasSubstr(c.named));
    EXPECT_THAT(resp.error().Text(), Not(HasSubstr("/login")));
    EXPECT_EQ(origin->RequestCount(), before + 1);  // the localhost case: same server
  }
  EXPECT_EQ(other->RequestCount(), 0u);

  // On the same origin (relative, or written in full) the redirect is followed with all.
  for (const std::string& location : {std::string("/v2/login"), origin->Url("/v2/login")}) {
    origin->Enqueue(httpfake::Answer::Redirect(307, location));
    origin->Enqueue(httpfake::Answer::Status(200, "token"));
    Request login{.method = "POST", .url = origin->Url("/login")};
    login.headers = {{"Authtoken", "t0ken"}};
    login.body = "b";
    auto resp = client.Do(login);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body, "token");
    auto got = origin->Requests().back();
    EXPECT_EQ(got.path, "/v2/login");
    EXPECT_EQ(got.Header("Authtoken"), "t0ken");
    EXPECT_EQ(got.body, "b");
  }
  // Not following at all still hands the 3xx back.
  origin->Enqueue(httpfake::Answer::Redirect(302, other->Url("/x")));
  auto resp = DirectClient({.follow_redirects = false, .redirects = RedirectPolicy::kSameOrigin})
                  .Do({.url = origin->Url("/")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 302);
}

// The same-host rule, judged from the address that answered: the host stays, and so do the
// scheme and port, except that http may become https on the same port or on 443.
TEST(RedirectTest, RedirectRules) {
  struct Case {
    RedirectPolicy policy;
    std::string from, location;
    bool allowed;
  };
  const auto kHost = RedirectPolicy::kSameHost;
  const auto kOrigin = RedirectPolicy::kSameOrigin;
  const Case cases[] = {
      {kHost, "http://hub.example/a", "/b", true},
      {kHost, "http://hub.example/a", "http://HUB.example:80/b?x=1", true},
      {kHost, "http://hub.example:8080/a", "http://hub.example:8080/b", true},
      {kHost, "http://hub.example/a", "https://hub.example/b", true},
      {kHost, "http://hub.example:8080/a", "https://hub.example:8080/b", true},
      {kHost, "http://hub.example:8080/a", "https://hub.example/b", true},
      {kHost, "http://hub.example:8080/a", "https://hub.example:443/b", true},
      {kHost, "https://hub.example/a", "https://hub.example:443/b", true},
      {kHost, "https://hub.example:8443/a", "https://hub.example:8443/b", true},
      {kHost, "http://hub.example:8080/a", "https://hub.example:8443/b", false},
      {kHost, "http://hub.example:8080/a", "http://hub.example:9090/b", false},
      {kHost, "http://hub.example/a", "http://hub.example:443/b", false},
      {kHost, "https://hub.example:8443/a", "https://hub.example/b", false},
      {kHost, "https://hub.example/a", "http://hub.example/b", false},
      {kHost, "https://hub.example:8080/a", "http://hub.example:8080/b", false},
      {kHost, "http://hub.example/a", "http://evil.example/b", false},
      {kHost, "http://hub.example/a", "https://evil.example/b", false},
      {kHost, "http://hub.example/a", "//evil.example/b", false},
      {kHost, "http://hub.example/a", "http://hub.example.evil.example/b", false},
      {kHost, "http://hub.example/a", "http://hub.example@evil.example/b", false},
      {kHost, "http://127.0.0.1:8080/a", "http://localhost:8080/a", false},
      {kHost, "http://hub.example/a", "ftp://hub.example/a", false},
      {kHost, "http://hub.example/a", "http://[::1/x", false},
      {kOrigin, "http://hub.example/a", "/b", true},
      {kOrigin, "http://hub.example/a", "https://hub.example/b", false},
      {kOrigin, "http://hub.example/a", "http://evil.example/b", false},
      {RedirectPolicy::kAnyHost, "http://hub.example/a", "https://evil.example/b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedirectAllowed(c.policy, c.from, c.location), c.allowed)
        << static_cast<int>(c.policy) << " " << c.from << " -> " << c.location;
  }
}

// A same-host client: a redirect to another host or port fails, naming where it pointed, and
// the other server sees nothing; on the same host it is followed with every header.
TEST(RedirectTest, SameHostStaysOnTheHost) {
  auto origin = StartServer();
  auto other = StartServer();
  Client client = DirectClient({.redirects = RedirectPolicy::kSameHost});
  struct Case {
    std::string location;
    std::string named;
  };
  const Case cases[] = {
      {origin->LocalhostUrl("/x?sig=1"),
       "302 Found, a redirect to another host, localhost (http://localhost:" +
           std::to_string(origin->port()) + ")"},
      {other->Url("/x"), "another port or scheme of the host (" + other->Url() + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    origin->Enqueue(httpfake::Answer::Redirect(302, c.location));
    Request r{.url = origin->Url("/settings")};
    r.headers = {{"X-Connection-Agent-Signature", "s1gn"}};
    auto resp = client.Do(r);
    ASSERT_FALSE(resp);
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kRedirect);
    EXPECT_THAT(resp.error().Text(), HasSubstr(c.named));
    EXPECT_THAT(resp.error().Text(), Not(HasSubstr("sig=1")));
  }
  EXPECT_EQ(other->RequestCount(), 0u);
  EXPECT_EQ(origin->RequestCount(), 2u);

  origin->Enqueue(httpfake::Answer::Redirect(307, origin->Url("/moved")));
  origin->Enqueue(httpfake::Answer::Status(200, "here"));
  Request r{.url = origin->Url("/settings")};
  r.headers = {{"X-Connection-Agent-Signature", "s1gn"}};
  auto resp = client.Do(r);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "here");
  EXPECT_EQ(origin->Requests().back().path, "/moved");
  EXPECT_EQ(origin->Requests().back().Header("X-Connection-Agent-Signature"), "s1gn");
}

// Redirects are judged as curl reads the answer, whatever its shape: curl's status and target
// are judged before anything is sent, so a decoy that another reading of the status line or the
// fields would take changes nothing. A raw stand-in writes each shape; the target curl reads is
// on another host (127.0.0.2, on the same port: a second listener) or on the same one, and the
// decoy points the other way. The login and its token go to the other host in no case.
TEST(RedirectTest, EveryShapeOfRedirectIsJudgedAsCurlReadsIt) {
  auto home = httpfake::RawServer::Start("127.0.0.1");
  ASSERT_TRUE(home) << home.error().Text();
  auto elsewhere = httpfake::RawServer::Start("127.0.0.2", (*home)->port());
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  struct Shape {
    std::string name;
    std::string head;  // {T}: the target that curl reads; {D}: a decoy
  };
  const Shape shapes[] = {
      {"two blanks before the status code",
       "HTTP/1.1  307 Temporary Redirect\r\nLocation: {T}\r\n"},
      {"a tab after the status code", "HTTP/1.1 307\tTemporary Redirect\r\nLocation: {T}\r\n"},
      {"\"Location :\" before \"Location:\"",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation : {D}\r\nLocation: {T}\r\n"},
      {"two Location fields",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: {T}\r\nLocation: {D}\r\n"},
      {"a folded field line",
       "HTTP/1.1 307 Temporary Redirect\r\nX-Note: moved\r\n Location: {D}\r\nLocation: {T}\r\n"},
      {"a lower-case location field", "HTTP/1.1 307 Temporary Redirect\r\nlocation: {T}\r\n"},
  };
  auto fill = [](std::string text, const std::string& target, const std::string& decoy) {
    for (auto [mark, with] : {std::pair{"{T}", &target}, std::pair{"{D}", &decoy}}) {
      if (size_t at = text.find(mark); at != std::string::npos) text.replace(at, 3, *with);
    }
    return text + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  };
  const std::string other = (*elsewhere)->Url("/login");
  const std::string same = (*home)->Url("/v2/login");
  for (RedirectPolicy policy : {RedirectPolicy::kSameHost, RedirectPolicy::kSameOrigin}) {
    Client client = DirectClient({.redirects = policy});
    for (const Shape& shape : shapes) {
      for (bool followed : {false, true}) {
        SCOPED_TRACE(shape.name +
                     (policy == RedirectPolicy::kSameHost ? ", same host" : ", same origin") +
                     (followed ? ", to the same host" : ", to another host"));
        (*home)->Enqueue(followed ? fill(shape.head, same, other) : fill(shape.head, other, same));
        if (followed) {
          (*home)->Enqueue(
              "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nlanded");
        }
        Request login{.method = "POST", .url = (*home)->Url("/login")};
        login.headers = {{"Authtoken", "t0ken"}};
        login.body = "{\"password\":\"pw\"}";
        const size_t before = (*home)->Requests().size();
        auto resp = client.Do(login);
        auto seen = (*home)->Requests();
        if (!followed) {
          ASSERT_FALSE(resp);
          EXPECT_EQ(KindOf(resp.error()), ErrorKind::kRedirect);
          EXPECT_THAT(resp.error().Text(),
                      HasSubstr("answered 307 Temporary Redirect, a redirect to "));
          EXPECT_THAT(resp.error().Text(), HasSubstr("127.0.0.2"));
          EXPECT_EQ(seen.size(), before + 1);
          continue;
        }
        ASSERT_TRUE(resp) << resp.error().Text();
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->body, "landed");
        ASSERT_EQ(seen.size(), before + 2);
        EXPECT_EQ(seen.back().method, "POST");
        EXPECT_EQ(seen.back().target, "/v2/login");
        EXPECT_EQ(seen.back().body, "{\"password\":\"pw\"}");
        EXPECT_THAT(seen.back().head, HasSubstr("\r\nAuthtoken: t0ken"));
      }
    }
  }
  EXPECT_EQ((*elsewhere)->ConnectionCount(), 0);
}

// The status reported, and the one that decides where a body goes, is curl's reading of the
// status line; the reason phrase is what follows the code, and a folded field line goes on
// with its field.
TEST(ClientTest, ReportsTheStatusCurlReads) {
  auto raw = httpfake::RawServer::Start();
  ASSERT_TRUE(raw) << raw.error().Text();
  auto dir = temp::Dir::Create();
  ASSERT_TRUE(dir);
  struct Case {
    std::string status_line;
    int status;
    std::string reason;
    bool to_file;
  };
  const Case cases[] = {
      {"HTTP/1.1  200 OK", 200, "OK", true},
      {"HTTP/1.1 200\tOK", 200, "OK", true},
      {"HTTP/1.1  404  Not Found ", 404, "Not Found", false},
      {"HTTP/1.1 503", 503, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    (*raw)->Enqueue(c.status_line +
                    "\r\nX-Note: folded\r\n\tover two lines\r\nContent-Length: 4\r\n"
                    "Connection: close\r\n\r\nbody");
    Request r{.url = (*raw)->Url("/x")};
    r.download_path = dir->File("answer");
    auto resp = DirectClient().Do(r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->reason, c.reason);
    EXPECT_EQ(resp->Header("X-Note"), "folded over two lines");
    EXPECT_EQ(ReadFile(r.download_path), c.to_file ? "body" : "");
    EXPECT_EQ(resp->body, c.to_file ? "" : "body");
  }
}

// The default rules: 301, 302 and 303 turn a POST into a GET without its body (another method
// is kept, without the body); 307 and 308 send the method and the body again, a multipart
// body's file read again from its start. The eleventh redirect is not followed.
TEST(RedirectTest, DefaultRules) {
  auto dir = temp::Dir::Create();
  ASSERT_TRUE(dir);
  const std::string content = Pattern(256 << 10, 5);
  const std::string path = dir->File("export.db");
  std::ofstream(path, std::ios::binary) << content;
  auto server = StartServer();
  Client client = DirectClient();
  struct Case {
    int status;
    std::string method;
    std::string kind;  // the body: "bytes", "form" or "multipart"
    std::string next_method;
    bool body_kept;
  };
  std::vector<Case> cases;
  for (int status : {301, 302, 303, 307, 308}) {
    for (const char* kind : {"bytes", "form", "multipart"}) {
      cases.push_back({status, "POST", kind, status >= 307 ? "POST" : "GET", status >= 307});
    }
  }
  cases.push_back({303, "PUT", "bytes", "PUT", false});
  cases.push_back({302, "PATCH", "form", "PATCH", false});
  cases.push_back({307, "PUT", "multipart", "PUT", true});
  cases.push_back({303, "HEAD", "", "HEAD", false});
  cases.push_back({303, "DELETE", "", "DELETE", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " " + c.kind);
    server->Enqueue(httpfake::Answer::Redirect(c.status, "/next"));
    server->Enqueue(httpfake::Answer::Status(200, "done"));
    Request r{.method = c.method, .url = server->Url("/first")};
    if (c.kind == "bytes") r.body = "payload";
    if (c.kind == "form") r.form = Values{{"a", {"1"}}};
    if (c.kind == "multipart") {
      r.multipart = {MultipartPart::Field("started_at", "2024-01-01"),
                     MultipartPart::File("data", path)};
    }
    auto resp = client.Do(r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    auto got = server->Requests().back();
    EXPECT_EQ(got.path, "/next");
    EXPECT_EQ(got.method, c.next_method);
    if (!c.body_kept) {
      EXPECT_EQ(got.body, "");
      EXPECT_EQ(got.Header("Content-Length"), std::nullopt);
    } else if (c.kind == "multipart") {
      ASSERT_EQ(got.parts.size(), 2u);
      EXPECT_EQ(got.parts[0].data, "2024-01-01");
      EXPECT_TRUE(got.parts[1].data == content) << "the file arrived altered";
    } else {
      EXPECT_EQ(got.body, c.kind == "bytes" ? "payload" : "a=1");
    }
  }

  // Ten redirects are followed; the eleventh is not, and its target is never asked.
  std::atomic<int> last_hop = 0;
  server->On("GET", "/hop/[0-9]+", [&last_hop](const httpfake::RecordedRequest& r) {
    int n = std::stoi(r.path.substr(5));
    return n < last_hop ? httpfake::Answer::Redirect(302, "/hop/" + std::to_string(n + 1))
                        : httpfake::Answer::Status(200, "end");
  });
  for (int hops : {10, 11}) {
    SCOPED_TRACE(std::to_string(hops) + " redirects");
    last_hop = hops;
    const size_t before = server->RequestCount();
    auto resp = client.Do({.url = server->Url("/hop/0")});
    EXPECT_EQ(server->RequestCount() - before, 11u);
    if (hops == 10) {
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->body, "end");
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTransport);
    EXPECT_THAT(resp.error().Text(), HasSubstr("failed: Maximum (10) redirects followed"));
    EXPECT_EQ(server->Requests().back().path, "/hop/10");
  }
}

// Every answer's body is read under the bound, a redirect's too; a redirect's body is dropped
// once it is followed (only the last answer's goes to a download file), and the time limit
// holds for the whole request, redirects included.
TEST(RedirectTest, EachAnswerIsBoundedAndTheTimeLimitCoversAll) {
  auto server = StartServer();
  Client client = DirectClient({.max_answer_bytes = 1000});
  for (bool chunked : {false, true}) {
    httpfake::Answer big = httpfake::Answer::Huge(1001, chunked, 302);
    big.headers = {{"Location", "/next"}};
    server->Enqueue(big);
    const size_t before = server->RequestCount();
    auto resp = client.Do({.url = server->Url("/first")});
    ASSERT_FALSE(resp);
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTooLarge);
    EXPECT_EQ(server->RequestCount(), before + 1);
  }
  auto dir = temp::Dir::Create();
  ASSERT_TRUE(dir);
  httpfake::Answer moved = httpfake::Answer::Redirect(302, "/next");
  moved.body = "moved to /next";
  for (bool download : {false, true}) {
    server->Enqueue(moved);
    server->Enqueue(httpfake::Answer::Status(200, "here"));
    Request r{.url = server->Url("/first")};
    if (download) r.download_path = dir->File("answer");
    auto resp = client.Do(r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(download ? ReadFile(r.download_path) : resp->body, "here");
    EXPECT_EQ(resp->body, download ? "" : "here");
  }

  httpfake::Answer slow_redirect = httpfake::Answer::Redirect(302, "/next");
  slow_redirect.delay = 300ms;
  httpfake::Answer slow_answer = httpfake::Answer::Status(200);
  slow_answer.delay = 300ms;
  server->Enqueue(slow_redirect);
  server->Enqueue(slow_answer);
  auto late = DirectClient({.timeout = 500ms}).Do({.url = server->Url("/first")});
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().Text(), HasSubstr("timed out"));
}

// Connections kept by a cache: requests to one server share a connection; each request keeps
// its own time limit; and a connection is never reused under other certificate settings.
TEST_F(TlsTest, CachedConnectionsAreReusedUnderTheSameTrustOnly) {
  auto server =
      StartServer({.cert_file = known_.cert_file, .key_file = known_.key_file, .keep_alive = true});
  server->On("GET", "/v",
             [](const httpfake::RecordedRequest&) { return httpfake::Answer::Status(200, "v"); });
  server->On("GET", "/late", [](const httpfake::RecordedRequest&) {
    httpfake::Answer late = httpfake::Answer::Status(200);
    late.delay = 3s;
    return late;
  });
  const std::string ca = dir_->path() + "/trusted.pem";
  auto copy = [&](const std::string& from) {
    std::filesystem::copy_file(from, ca, std::filesystem::copy_options::overwrite_existing);
  };
  copy(known_.ca_file);
  auto cache = std::make_shared<ConnectionCache>();
  auto get = [&](ClientOptions options, const std::string& path = "/v") {
    options.connections = cache;
    return DirectClient(options).Do({.url = server->Url(path)});
  };
  auto last_connection = [&] { return server->Requests().back().connection; };

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get({.ca_file = ca}));
  EXPECT_EQ(last_connection(), 1);

  // Another client on the same cache, with a time limit of its own.
  auto late = get({.timeout = 300ms, .ca_file = ca}, "/late");
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().Text(), HasSubstr("timed out"));

  // Another CA file, or the same file holding another CA, makes its own connection and
  // verifies it; the server's certificate is refused.
  for (const std::string& other : {unknown_.ca_file, ca}) {
    if (other == ca) copy(unknown_.ca_file);
    auto resp = get({.ca_file = other});
    ASSERT_FALSE(resp) << other;
    EXPECT_THAT(resp.error().Text(), HasSubstr("certificate"));
  }
  copy(known_.ca_file);
  int before = last_connection();
  ASSERT_TRUE(get({.ca_file = ca}));
  EXPECT_GT(last_connection(), before);  // a new connection, verified afresh

  // Without a cache every request has a connection of its own.
  before = last_connection();
  ASSERT_TRUE(DirectClient({.ca_file = ca}).Do({.url = server->Url("/v")}));
  ASSERT_TRUE(DirectClient({.ca_file = ca}).Do({.url = server->Url("/v")}));
  EXPECT_EQ(last_connection(), before + 2);
}

TEST(TimeLimitTest, StalledPeerIsCut) {
  auto server = StartServer();
  Client client = DirectClient({.low_speed_bytes = 1, .low_speed_window = 1s});

  // A peer that never answers, and one that stops in the middle of the body.
  httpfake::Answer silent = httpfake::Answer::Status(200);
  silent.delay = 20s;
  httpfake::Answer stalled = httpfake::Answer::Status(200, std::string(1000, 'x'));
  stalled.body_bytes_sent = 0;
  stalled.stall = 20s;
  for (const auto& answer : {silent, stalled}) {
    server->Enqueue(answer);
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do({.url = server->Url("/stall")});
    ASSERT_FALSE(resp);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTransport);
    EXPECT_THAT(resp.error().Text(), HasSubstr("too slow"));
  }
}

TEST(TimeLimitTest, SlowButMovingAnswerIsNotCut) {
  auto server = StartServer();
  Client client = DirectClient({.low_speed_bytes = 1, .low_speed_window = 1s});
  // 2 bytes every 150 ms is slow, but it moves: never cut.
  httpfake::Answer slow = httpfake::Answer::Status(200, std::string(16, 'y'));
  slow.trickle_bytes = 2;
  slow.trickle_interval = 150ms;
  server->Enqueue(slow);
  auto resp = client.Do({.url = server->Url("/slow")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, std::string(16, 'y'));

  // The total limit.
  httpfake::Answer late = httpfake::Answer::Status(200);
  late.delay = 5s;
  server->Enqueue(late);
  resp = DirectClient({.timeout = 300ms}).Do({.url = server->Url("/late")});
  ASSERT_FALSE(resp);
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTransport);
  EXPECT_THAT(resp.error().Text(), HasSubstr("timed out"));
}

TEST(ClientErrorTest, ErrorsHoldNoUserInformationOrBody) {
  // A port that nothing listens on: start a server, note its port, stop it.
  int closed_port = 0;
  {
    auto gone = StartServer();
    closed_port = gone->port();
  }
  const std::string secret = "s3cr3t-pw";
  Request r{.method = "POST",
            .url = "http://agent:" + secret + "@127.0.0.1:" + std::to_string(closed_port) +
                   "/connections/c1?x=1"};
  r.body = "{\"token\":\"body-secret\"}";
  r.headers = {{"X-Connection-Agent-Signature", "header-secret"}};
  r.basic_auth = BasicAuth{"agent", "basic-secret"};
  auto resp = DirectClient().Do(r);
  ASSERT_FALSE(resp);
  EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTransport);
  const std::string text = resp.error().Text();
  EXPECT_THAT(text, HasSubstr("127.0.0.1"));
  for (const std::string& leak : {secret, std::string("agent:"), std::string("body-secret"),
                                  std::string("header-secret"), std::string("basic-secret")}) {
    EXPECT_THAT(text, Not(HasSubstr(leak))) << text;
  }

  // Addresses that do not parse or name another scheme are shown without it too.
  for (const std::string& url :
       {"http://agent:" + secret + "@[::1/x", "ftp://agent:" + secret + "@127.0.0.1/x"}) {
    auto bad = DirectClient().Do({.url = url});
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().Text(), Not(HasSubstr(secret))) << bad.error().Text();
  }
}

TEST(ClientTest, DroppedConnectionsAreTransportFailures) {
  auto server = StartServer();
  server->DropConnections(2);
  server->Enqueue(httpfake::Answer::Status(200, "third time"));
  Client client = DirectClient();
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do({.method = "POST", .url = server->Url("/x"), .body = "b"});
    ASSERT_FALSE(resp);
    EXPECT_EQ(KindOf(resp.error()), ErrorKind::kTransport);
  }
  auto resp = client.Do({.method = "POST", .url = server->Url("/x"), .body = "b"});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "third time");
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].dropped);
  EXPECT_EQ(requests[1].body, "b");
  EXPECT_FALSE(requests[2].dropped);
}

TEST(ProxyTest, FromEnvironmentOrDirect) {
  auto proxy = StartServer();
  auto server = StartServer();
  ScopedEnv http_proxy("http_proxy", proxy->Url());
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");

  // A remote host goes through the proxy named by the environment (the proxy answers, so
  // nothing leaves the machine).
  proxy->Enqueue(httpfake::Answer::Status(200, "via proxy"));
  auto resp =
      Client({.proxy = ProxyMode::kFromEnvironment}).Do({.url = "http://hub.invalid/a?b=1"});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "via proxy");
  EXPECT_EQ(proxy->Requests().back().target, "http://hub.invalid/a?b=1");

  // Loopback addresses, and every address of a direct client, are reached directly.
  for (ProxyMode mode : {ProxyMode::kFromEnvironment, ProxyMode::kDirect}) {
    server->Enqueue(httpfake::Answer::Status(200, "direct"));
    resp = Client({.proxy = mode}).Do({.url = server->Url("/a")});
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body, "direct");
    EXPECT_EQ(server->Requests().back().target, "/a");
  }
  EXPECT_EQ(proxy->RequestCount(), 1u);
}

TEST(ClientTest, ServesSeveralThreadsAtOnce) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "connection cache" : "a connection per request");
    auto server = StartServer({.keep_alive = cached});
    server->On("GET", "/echo/[0-9]+", [](const httpfake::RecordedRequest& r) {
      return httpfake::Answer::Status(200, r.path);
    });
    ClientOptions options{.timeout = 10s};
    if (cached) options.connections = std::make_shared<ConnectionCache>();
    const Client client = DirectClient(options);
    std::vector<std::future<int>> results;
    for (int t = 0; t < 6; ++t) {
      results.push_back(std::async(std::launch::async, [&client, &server, t] {
        int ok = 0;
        for (int i = 0; i < 5; ++i) {
          std::string path = "/echo/" + std::to_string(t * 10 + i);
          auto resp = client.Do({.url = server->Url(path)});
          if (resp && resp->body == path) ++ok;
        }
        return ok;
      }));
    }
    int ok = 0;
    for (auto& f : results) ok += f.get();
    EXPECT_EQ(ok, 30);
    EXPECT_EQ(server->RequestCount(), 30u);
    int connections = 0;
    for (const auto& r : server->Requests()) connections = std::max(connections, r.connection);
    if (cached) {
      EXPECT_LE(connections, 6);  // at most one per thread at a time
    } else {
      EXPECT_EQ(connections, 30);
    }
  }
}

}  // namespace
}  // namespace httpclient
