// A scriptable HTTP/1.1 server on 127.0.0.1 for tests, plain or over TLS.
//
// It listens on a free port, records every request it reads (method, target, headers, body,
// and for multipart/form-data bodies each part), and answers each one from a script:
//   1. the first route (On) whose method and path pattern match the request;
//   2. otherwise the next queued answer (Enqueue), in order;
//   3. otherwise 404 "Not Found".
// An answer can carry any status, reason phrase, headers and body, wait before it is sent,
// be cut short, stall mid-body, or be no answer at all (the connection is closed). A body may
// also be generated while it is sent (Answer::Huge: any size, never held whole) and go out in
// chunks (Answer::chunked); Answer::Echo answers with the request itself. Every connection
// carries one request and is closed after its answer, unless the server keeps connections
// open (ServerOptions::keep_alive). A client that goes away mid-answer only ends that
// connection.
//
//   auto server = httpfake::Server::Start();          // Result<std::unique_ptr<Server>>
//   (*server)->Enqueue({.status = 404, .body = "gone"});
//   client.Do({.url = (*server)->Url("/items?id=1")});
//   auto requests = (*server)->Requests();            // what arrived
//
// Handlers run on the connection's own thread; several may run at once.
//
// For load tests and benchmarks, ServerOptions::record_requests = false keeps nothing of the
// requests (Requests() stays empty; RequestCount() and ConnectionCount() still count). Routing
// stays cheap under load: a pattern of plain text (no regular-expression syntax) is matched by
// comparing texts, and a pattern's leading plain text turns other paths away before its
// expression runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace httpfake {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (letter case ignored), if any.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

// "a=1&b=x+y" → {a: [1], b: ["x y"]}: keys and values unescaped ("+" as a blank, %XX).
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query);

// "%2Fa%20b" → "/a b".
std::string PercentDecode(std::string_view text, bool plus_as_blank = false);

struct Part {
  std::string name;
  std::optional<std::string> filename;  // set for file parts
  std::string content_type;             // empty when the part had none
  Headers headers;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: "/a/b?x=1", or absolute ("http://host/a") through a proxy
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // after "?", still encoded; empty when none
  Headers headers;
  std::string body;         // the body as received (chunked bodies decoded)
  std::vector<Part> parts;  // the parts of a multipart/form-data body, in order
  bool tls = false;
  bool dropped = false;  // the connection was closed without an answer
  int connection = 0;    // which connection carried it: 1 for the first one accepted, ...

  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
  // The first part named `name`, or nullptr.
  const Part* FindPart(std::string_view name) const;
};

// How an echo gives the request back.
enum class EchoShape {
  kPlain,  // as it was sent
  // As a product's JSON writer and a URL encoder give it back: a line "echo: " and the echo as a
  // JSON string ("/" as "\/", "<", ">", "&" and "'" as "\u" escapes in lower-case hex, every
  // character past ASCII as "\u" escapes in upper-case hex, in UTF-16 pairs past the first
  // plane), then a line "form: " and the echo percent-encoded in lower-case hex (every byte but
  // ASCII letters and digits).
  kEscaped,
};

struct Answer {
  int status = 200;
  std::string reason;  // empty: the usual phrase of the status
  Headers headers;     // "Content-Length" is added unless present; "Connection: close" always
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before the status line is sent
  // Close the connection instead of answering (after the request was read).
  bool drop = false;
  // Send only this many bytes of the body (the announced length stays the full one).
  std::optional<size_t> body_bytes_sent;
  // After the bytes that are sent, hold the connection open this long before closing it.
  std::chrono::milliseconds stall{0};
  // When both are set, the body goes out in pieces of trickle_bytes, trickle_interval apart.
  size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_interval{0};
  // When set, the body is this many bytes of GeneratedBytes, made piece by piece as they are
  // sent (never held whole), in place of `body`.
  std::optional<size_t> generated_bytes;
  // Send the body with "Transfer-Encoding: chunked" instead of a "Content-Length" (a cut
  // answer then ends without its last chunk).
  bool chunked = false;

  static Answer Status(int status, std::string body = {});
  static Answer Redirect(int status, std::string location);
  static Answer Drop();
  // A body of `bytes` generated bytes, with its length announced, or in chunks.
  static Answer Huge(size_t bytes, bool chunked = false, int status = 200);
  // What a debugging proxy would answer: `status` with a "text/plain" body that echoes the
  // request line, every header field ("Name: value", one a line), an empty line and the body,
  // in the given shape.
  static Answer Echo(int status, const RecordedRequest& request,
                     EchoShape shape = EchoShape::kPlain);
};

// Bytes [offset, offset + count) of a generated body: printable text, the same for every
// answer, so a client can check what it read.
std::string GeneratedBytes(size_t offset, size_t count);

using Handler = std::function<Answer(const RecordedRequest&)>;

struct ServerOptions {
  // TLS with this certificate chain and key (PEM files); both empty: plain HTTP.
  std::string cert_file;
  std::string key_file;
  // Receive buffer of each connection in bytes (0: the system's); a small one keeps a client
  // from pushing far ahead of what the server has read.
  int receive_buffer = 0;
  // Keep a connection open after a complete answer for the client's next request (the
  // answer then says nothing of closing); a cut, stalled or dropped answer still closes it.
  bool keep_alive = false;
  // Off: requests are answered but not kept (Requests() stays empty, WaitForRequests waits on
  // the count), so a long run neither grows nor contends on the record.
  bool record_requests = true;
  // With TLS: a connection that does not open with a TLS handshake is served as plain HTTP on
  // the same port (PlainUrl), so one server stands for a host's http and https.
  bool also_plain = false;
};

class Server {
 public:
  // Starts listening on 127.0.0.1 at a free port.
  static utils::Result<std::unique_ptr<Server>> Start(ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  bool tls() const { return ssl_ctx_ != nullptr; }
  // "http://127.0.0.1:<port>" or "https://..." followed by `path`.
  std::string Url(std::string_view path = "") const;
  // The same address with "localhost" as the host (another host name, same server).
  std::string LocalhostUrl(std::string_view path = "") const;
  // "http://127.0.0.1:<port>" followed by `path` (with TLS, served only with also_plain).
  std::string PlainUrl(std::string_view path = "") const;

  // Answers requests whose method and path (percent-encoded, without query) match
  // (`path_pattern` is a regular expression over the whole path; method "*" matches any).
  void On(std::string method, std::string path_pattern, Handler handler);
  void Enqueue(Answer answer);
  // The first `n` connections from now on are closed without an answer (before any routing).
  void DropConnections(int n);
  // Called on the reading thread when a request body has reached `bytes` bytes (once per
  // request); a test may block in it to hold the client back.
  void OnBodyProgress(size_t bytes, std::function<void()> hook);

  std::vector<RecordedRequest> Requests() const;
  // Requests read so far, whether recorded or not.
  size_t RequestCount() const;
  // Connections accepted so far.
  int ConnectionCount() const;
  // Waits until at least `n` requests were read (recorded or not); false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Stops listening, ends every open connection and joins every thread. Idempotent.
  void Stop();

 private:
  Server() = default;
  class Connection;
  void AcceptLoop();
  void Serve(int fd, int connection);
  Answer Choose(const RecordedRequest& request);
  bool SleepUnlessStopped(std::chrono::milliseconds d);

  struct Route {
    std::string method;
    std::regex pattern;
    std::string literal;  // the pattern's plain text up to its first expression syntax
    bool whole = false;   // the pattern is plain text throughout
    std::shared_ptr<const Handler> handler;
  };

  ServerOptions options_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::deque<Answer> queue_;
  int drops_left_ = 0;
  size_t progress_bytes_ = 0;
  std::function<void()> progress_hook_;
  std::vector<RecordedRequest> requests_;
  size_t request_count_ = 0;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  int connections_ = 0;
};

}  // namespace httpfake
