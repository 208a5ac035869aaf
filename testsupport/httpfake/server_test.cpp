/*
 * Drives the fake server over real sockets with hand-written request text and checks both the
 * bytes that come back and what the server noted about each request. Each test starts its own
 * server, scripts its answers, then sends requests one after another, each on a new connection.
 * Because no two requests overlap, the order of records, queued answers and dropped connections is
 * fixed and can be asserted exactly.
 */
#include "testsupport/httpfake/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace httpfake {
namespace {

// Sends raw bytes to the server and returns everything it answers.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Not empty, so a failed connection cannot pass for a dropped one, which gives back "".
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Reads until the peer closes (0) or an error (-1), so the server has to close after its answer;
  // an open connection would block here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

TEST(FakeServerTest, ReadsChunkedAndMultipartBodies) {
  auto server = Server::Start();
  ASSERT_TRUE(server) << server.error().Text();
  Answer created = Answer::Status(201, "made");
  created.reason = "Made It";
  created.headers = {{"X-Id", "7"}};
  (*server)->Enqueue(created);
  // The first part's name holds an escaped quote, and its data a CRLF that no boundary follows, so
  // that CRLF belongs to the data. The second part has an unquoted name and no data: its blank
  // line is followed at once by the CRLF that introduces the closing boundary.
  const std::string body =
      "--B-1\r\nContent-Disposition: form-data; name=\"f\\\"q\"; filename=\"x.db\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nAB\r\nC\r\n"
      "--B-1\r\nContent-Disposition: form-data; name=v\r\n\r\n\r\n"
      "--B-1--\r\n";
  std::string chunked;
  // Pieces of 23 bytes cut through header lines, so the parts can only be found in the joined
  // body. A full piece is announced in hex as "17"; the last may be shorter.
  for (size_t i = 0; i < body.size(); i += 23) {
    std::string piece = body.substr(i, 23);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  std::string answer = Exchange((*server)->port(),
                                "POST /up/a%20b?x=1&y=a+b&y=%26 HTTP/1.1\r\n"
                                "Host: x\r\nTransfer-Encoding: chunked\r\n"
                                "Content-Type: multipart/form-data; boundary=\"B-1\"\r\n\r\n" +
                                    chunked);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 201 Made It");
  EXPECT_NE(answer.find("X-Id: 7\r\n"), std::string::npos);
  EXPECT_NE(answer.find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - 4), "made");

  auto requests = (*server)->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/up/a%20b");
  EXPECT_EQ(PercentDecode(r.path), "/up/a b");
  auto query = ParseQuery(r.query);
  EXPECT_EQ(query["x"], std::vector<std::string>{"1"});
  // Pairs must be split at "&" before decoding, or the %26 would act as a separator instead of
  // giving the value "&".
  EXPECT_EQ(query["y"], (std::vector<std::string>{"a b", "&"}));
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.parts[0].name, "f\"q");
  EXPECT_EQ(r.parts[0].filename, "x.db");
  EXPECT_EQ(r.parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(r.parts[0].data, "AB\r\nC");
  ASSERT_NE(r.FindPart("v"), nullptr);
  EXPECT_EQ(r.FindPart("v")->data, "");
  EXPECT_EQ(r.FindPart("v")->filename, std::nullopt);
}

TEST(FakeServerTest, RoutesBeforeQueueAndDropsFirstConnections) {
  auto server = Server::Start();
  ASSERT_TRUE(server) << server.error().Text();
  Server& s = **server;
  s.On("GET", "/items/[0-9]+",
       [](const RecordedRequest& r) { return Answer::Status(200, "item " + r.path); });
  // Stays queued through the dropped and the routed request; the first /other takes it, and the
  // second finds the queue empty.
  s.Enqueue(Answer::Status(202, "queued"));
  s.DropConnections(1);
  const std::string get = "GET /items/5 HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(Exchange(s.port(), get), "");  // dropped
  std::string routed = Exchange(s.port(), get);
  EXPECT_EQ(routed.substr(routed.size() - 13), "item /items/5");
  std::string queued = Exchange(s.port(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(queued.substr(0, 12), "HTTP/1.1 202");
  std::string none = Exchange(s.port(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(none.substr(0, 22), "HTTP/1.1 404 Not Found");
  // The dropped request is recorded too, since its connection is closed after the request was
  // read: four exchanges, four records.
  auto requests = s.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].dropped);
  EXPECT_FALSE(requests[1].dropped);
}

// Plain-text patterns are compared as text, others still as whole-path expressions (a leading
// plain text, an alternation, a quantified last letter); without recording the server still
// counts requests and connections.
TEST(FakeServerTest, MatchesPatternsAsExpressionsAndCountsWithoutRecording) {
  auto server = Server::Start({.record_requests = false});
  ASSERT_TRUE(server) << server.error().Text();
  Server& s = **server;
  auto says = [](std::string what) {
    // Captures the text by value, because the handler outlives this call's parameter.
    return [what](const RecordedRequest&) { return Answer::Status(200, what); };
  };
  s.On("GET", "/a/b", says("plain"));
  s.On("GET", "/jobs/[0-9]+", says("job"));
  s.On("GET", "/x|/y/z", says("either"));
  s.On("GET", "/cats?", says("cat"));
  s.On("GET", "/p.q", says("dot"));
  // "/jobs/4/x" begins with a match and still gets 404, as a pattern must cover the whole path. A
  // prefix check with "/cats" would lose "/cat", and one with "/x" would lose "/y/z".
  const struct {
    std::string path;
    std::string body;  // empty: no route (404)
  } cases[] = {
      {"/a/b", "plain"}, {"/a/bc", ""},     {"/a", ""},       {"/jobs/42", "job"},
      {"/jobs/", ""},    {"/jobs/4/x", ""}, {"/x", "either"}, {"/y/z", "either"},
      {"/cat", "cat"},   {"/cats", "cat"},  {"/catss", ""},   {"/pxq", "dot"},
  };
  for (const auto& c : cases) {
    std::string answer = Exchange(s.port(), "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    if (c.body.empty()) {
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 404") << c.path;
    } else {
      EXPECT_EQ(answer.substr(answer.size() - c.body.size()), c.body) << c.path;
    }
  }
  EXPECT_TRUE(s.Requests().empty());
  EXPECT_EQ(s.RequestCount(), std::size(cases));
  // With a zero timeout this holds only if the count has already been reached.
  EXPECT_TRUE(s.WaitForRequests(std::size(cases), std::chrono::milliseconds(0)));
  EXPECT_EQ(s.ConnectionCount(), static_cast<int>(std::size(cases)));
}

}  // namespace
}  // namespace httpfake
