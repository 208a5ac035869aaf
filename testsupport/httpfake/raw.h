// A stand-in that writes its answers byte for byte, for tests of how a client reads answers
// that no well-formed server writes (a status line with two blanks, a field name followed by a
// blank, folded field lines).
//
// A plain TCP listener on a loopback address: 127.0.0.1, or another one such as 127.0.0.2,
// which stands for another host (even on the same port). Each connection carries one request:
// the server reads its header and its body (by Content-Length), records it, writes the next
// queued answer exactly as given and closes the connection; with nothing queued it closes the
// connection without an answer. Connections are served one after the other.
//
//   auto raw = httpfake::RawServer::Start();   // Result<std::unique_ptr<RawServer>>
//   (*raw)->Enqueue("HTTP/1.1  307 Temporary Redirect\r\nLocation: /b\r\n"
//                   "Content-Length: 0\r\n\r\n");
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error/error.h"

namespace httpfake {

struct RawRequest {
  std::string method;
  std::string target;  // as sent: "/a/b?x=1"
  std::string head;    // the request line and header fields as received
  std::string body;
};

class RawServer {
 public:
  // Listens on `address` (an IPv4 loopback address) at `port`; 0: a free one.
  static utils::Result<std::unique_ptr<RawServer>> Start(const std::string& address = "127.0.0.1",
                                                         int port = 0);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "http://<address>:<port>" followed by `path`.
  std::string Url(std::string_view path = "") const;

  void Enqueue(std::string answer);
  std::vector<RawRequest> Requests() const;
  int ConnectionCount() const;

 private:
  RawServer() = default;
  void AcceptLoop();
  void Serve(int fd);

  std::string address_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<RawRequest> requests_;
  int connections_ = 0;
};

}  // namespace httpfake
