#include "testsupport/httpfake/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "testsupport/httpfake/listen.h"

namespace httpfake {
namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr int kIoTimeoutSeconds = 10;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string ReasonOf(int status) {
  static const std::map<int, std::string> kReasons = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kReasons.find(status);
  return it == kReasons.end() ? std::string() : it->second;
}

// A parameter of a header value such as `form-data; name="a"; filename="b.db"`.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view key) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view k = Trim(value.substr(i, eq - i));
    i = eq + 1;
    while (i < value.size() && value[i] == ' ') ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i];
      }
      i = value.find(';', i);
    } else {
      size_t semi = value.find(';', i);
      v = std::string(Trim(value.substr(i, semi == std::string_view::npos ? semi : semi - i)));
      i = semi;
    }
    if (EqualFold(k, key)) return v;
  }
  return std::nullopt;
}

std::vector<Part> ParseMultipart(std::string_view body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") break;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    Part part;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      part.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                std::string(Trim(line.substr(colon + 1))));
    }
    if (auto cd = FindHeader(part.headers, "Content-Disposition")) {
      part.name = HeaderParam(*cd, "name").value_or("");
      part.filename = HeaderParam(*cd, "filename");
    }
    part.content_type = FindHeader(part.headers, "Content-Type").value_or("");
    size_t data_start = head_end + 4;
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) break;
    part.data = std::string(body.substr(data_start, next - data_start));
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

std::string PercentDecode(std::string_view text, bool plus_as_blank) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (text[i] == '+' && plus_as_blank) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    out[key].push_back(std::move(value));
  }
  return out;
}

const Part* RecordedRequest::FindPart(std::string_view name) const {
  for (const Part& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Answer Answer::Status(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer Answer::Redirect(int status, std::string location) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

Answer Answer::Drop() {
  Answer a;
  a.drop = true;
  return a;
}

Answer Answer::Huge(size_t bytes, bool chunked, int status) {
  Answer a;
  a.status = status;
  a.generated_bytes = bytes;
  a.chunked = chunked;
  return a;
}

namespace {

// `text` as a JSON string's content the way many server libraries write it.
std::string JsonEscapedEcho(std::string_view text) {
  std::string out;
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
        case '\'':
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
          break;
        default:
          if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    // A character past ASCII (a byte that starts none is written as U+FFFD).
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    uint32_t cp = len == 1 ? 0xFFFD : c & (0x3F >> (len - 1));
    for (size_t k = 1; k < len && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04X\\u%04X", 0xD800 + (cp >> 10),
                    0xDC00 + (cp & 0x3FF));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04X", cp);
    }
    out += buf;
  }
  return out;
}

std::string LowerHexPercentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

Answer Answer::Echo(int status, const RecordedRequest& request, EchoShape shape) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain"}};
  std::string echo = request.method + " " + request.target + " HTTP/1.1\n";
  for (const auto& [name, value] : request.headers) echo += name + ": " + value + "\n";
  echo += "\n" + request.body;
  switch (shape) {
    case EchoShape::kPlain: a.body = std::move(echo); break;
    case EchoShape::kEscaped:
      a.body = "echo: \"" + JsonEscapedEcho(echo) + "\"\nform: " + LowerHexPercentEncoded(echo) +
               "\n";
      break;
  }
  return a;
}

std::string GeneratedBytes(size_t offset, size_t count) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-\n";
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) out[i] = kAlphabet[(offset + i) % kAlphabet.size()];
  return out;
}

// One accepted connection, plain or TLS.
class Server::Connection {
 public:
  Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx) ssl_ = SSL_new(ctx);
  }
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
  }
  bool tls() const { return ssl_ != nullptr; }
  // With `also_plain`, a connection whose first byte is not that of a TLS handshake record
  // is spoken to in plain HTTP.
  bool Handshake(bool also_plain) {
    if (!ssl_) return true;
    if (also_plain) {
      unsigned char first = 0;
      ssize_t r;
      do {
        r = ::recv(fd_, &first, 1, MSG_PEEK);
      } while (r < 0 && errno == EINTR);
      if (r <= 0) return false;
      if (first != 0x16) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        return true;
      }
    }
    SSL_set_fd(ssl_, fd_);
    bool ok = SSL_accept(ssl_) == 1;
    if (!ok) ERR_clear_error();
    return ok;
  }
  // Bytes read, 0 at the end of the stream or on failure.
  size_t Read(char* buf, size_t n) {
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      if (r <= 0) {
        ERR_clear_error();
        return 0;
      }
      return static_cast<size_t>(r);
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r < 0 ? 0 : static_cast<size_t>(r);
    }
  }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        int w = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (w <= 0) {
          ERR_clear_error();
          return false;
        }
        data.remove_prefix(static_cast<size_t>(w));
      } else {
        ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data.remove_prefix(static_cast<size_t>(w));
      }
    }
    return true;
  }
  void Close() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

utils::Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  // A client that goes away mid-answer must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  if (!s->options_.cert_file.empty() || !s->options_.key_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return utils::Fail("cannot create a TLS context");
    s->ssl_ctx_ = ctx;
    if (SSL_CTX_use_certificate_chain_file(ctx, s->options_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, s->options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return utils::Fail("cannot load the server certificate \"" + s->options_.cert_file +
                         "\" or its key");
    }
  }
  auto listener = Listen("127.0.0.1", 0, 64, s->options_.receive_buffer);
  if (!listener) return utils::Fail(listener.error());
  s->listen_fd_ = listener->fd;
  s->port_ = listener->port;
  if (::pipe2(s->wake_pipe_, O_CLOEXEC) != 0) {
    return utils::Fail(std::string("pipe: ") + std::strerror(errno));
  }
  Server* raw = s.get();
  s->acceptor_ = std::thread([raw] { raw->AcceptLoop(); });
  return s;
}

Server::~Server() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string Server::Url(std::string_view path) const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::string Server::PlainUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string Server::LocalhostUrl(std::string_view path) const {
  return std::string(tls() ? "https" : "http") + "://localhost:" + std::to_string(port_) +
         std::string(path);
}

void Server::On(std::string method, std::string path_pattern, Handler handler) {
  Route route{std::move(method),
              std::regex(path_pattern),
              {},
              false,
              std::make_shared<const Handler>(std::move(handler))};
  // Every path the expression matches starts with its plain text up to its first
  // regular-expression syntax (without the character a quantifier takes); an alternation
  // anywhere may start elsewhere, so it has none.
  if (path_pattern.find('|') == std::string::npos) {
    size_t k = path_pattern.find_first_of("^$\\.*+?()[]{}");
    if (k == std::string::npos) {
      route.literal = path_pattern;
      route.whole = true;
    } else {
      bool quantified = std::string_view("*+?{").find(path_pattern[k]) != std::string_view::npos;
      route.literal = path_pattern.substr(0, quantified && k > 0 ? k - 1 : k);
    }
  }
  std::lock_guard lock(mu_);
  routes_.push_back(std::move(route));
}

void Server::Enqueue(Answer answer) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(answer));
}

void Server::DropConnections(int n) {
  std::lock_guard lock(mu_);
  drops_left_ = n;
}

void Server::OnBodyProgress(size_t bytes, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  progress_bytes_ = bytes;
  progress_hook_ = std::move(hook);
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t Server::RequestCount() const {
  std::lock_guard lock(mu_);
  return request_count_;
}

int Server::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return request_count_ >= n; });
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (wake_pipe_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_pipe_[1], &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

bool Server::SleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    int connection = ++connections_;
    workers_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

Answer Server::Choose(const RecordedRequest& request) {
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mu_);
    for (const Route& r : routes_) {
      if (r.method != "*" && r.method != request.method) continue;
      bool match = r.whole ? request.path == r.literal
                           : request.path.starts_with(r.literal) &&
                                 std::regex_match(request.path, r.pattern);
      if (match) {
        handler = r.handler;
        break;
      }
    }
    if (!handler) {
      if (queue_.empty()) return Answer::Status(404, "no answer scripted");
      Answer a = std::move(queue_.front());
      queue_.pop_front();
      return a;
    }
  }
  return (*handler)(request);
}

void Server::Serve(int fd, int connection) {
  Connection conn(fd, static_cast<SSL_CTX*>(ssl_ctx_));
  auto finish = [&] {
    conn.Close();
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  };
  if (!conn.Handshake(options_.also_plain)) return finish();

  std::string buf;  // bytes read but not yet used (the next request's, on a kept connection)
  char chunk[64 * 1024];
  for (;;) {
    // Request line and header fields.
    size_t head_end = std::string::npos;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeaderBytes) return finish();
      size_t n = conn.Read(chunk, sizeof chunk);
      if (n == 0) return finish();
      buf.append(chunk, n);
    }
    RecordedRequest req;
    req.tls = conn.tls();
    req.connection = connection;
    {
      std::string_view head(buf.data(), head_end);
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t sp1 = line.find(' ');
      size_t sp2 = line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) return finish();
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      while (!head.empty()) {
        eol = head.find("\r\n");
        line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                 std::string(Trim(line.substr(colon + 1))));
      }
    }
    std::string_view target = req.target;
    if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));

    // The body: chunked, or as long as Content-Length says.
    std::string rest = buf.substr(head_end + 4);
    size_t hook_at = 0;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook_at = progress_bytes_;
      hook = progress_hook_;
    }
    auto progress = [&](size_t before, size_t after) {
      if (hook && before < hook_at && after >= hook_at) hook();
    };
    if (FindHeader(req.headers, "Expect").value_or("") == "100-continue") {
      if (!conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) return finish();
    }
    auto fill = [&](size_t need) -> bool {  // at least `need` bytes in `rest`
      while (rest.size() < need) {
        size_t n = conn.Read(chunk, sizeof chunk);
        if (n == 0) return false;
        rest.append(chunk, n);
      }
      return true;
    };
    if (EqualFold(FindHeader(req.headers, "Transfer-Encoding").value_or(""), "chunked")) {
      for (;;) {
        size_t eol;
        while ((eol = rest.find("\r\n")) == std::string::npos) {
          if (!fill(rest.size() + 1)) return finish();
        }
        size_t size = std::strtoul(rest.substr(0, eol).c_str(), nullptr, 16);
        rest.erase(0, eol + 2);
        if (size == 0) {
          // The last chunk; no trailer fields are read, only the closing line end.
          if (!fill(2)) return finish();
          rest.erase(0, 2);
          break;
        }
        if (!fill(size + 2)) return finish();
        size_t before = req.body.size();
        req.body.append(rest, 0, size);
        rest.erase(0, size + 2);
        progress(before, req.body.size());
      }
    } else if (auto cl = FindHeader(req.headers, "Content-Length")) {
      size_t length = std::strtoull(cl->c_str(), nullptr, 10);
      req.body = rest.substr(0, std::min(rest.size(), length));
      progress(0, req.body.size());
      rest.erase(0, req.body.size());
      while (req.body.size() < length) {
        size_t n = conn.Read(chunk, std::min(sizeof chunk, length - req.body.size()));
        if (n == 0) return finish();
        size_t before = req.body.size();
        req.body.append(chunk, n);
        progress(before, req.body.size());
      }
    }
    buf = std::move(rest);
    if (auto ct = FindHeader(req.headers, "Content-Type");
        ct && EqualFold(ct->substr(0, std::min<size_t>(ct->size(), 19)), "multipart/form-data")) {
      if (auto boundary = HeaderParam(*ct, "boundary"))
        req.parts = ParseMultipart(req.body, *boundary);
    }

    bool drop_now = false;
    {
      std::lock_guard lock(mu_);
      if (drops_left_ > 0) {
        --drops_left_;
        drop_now = true;
      }
    }
    Answer answer = drop_now ? Answer::Drop() : Choose(req);
    req.dropped = answer.drop;
    const bool head = req.method == "HEAD";
    const bool client_closes =
        EqualFold(FindHeader(req.headers, "Connection").value_or(""), "close");
    {
      std::lock_guard lock(mu_);
      ++request_count_;
      if (options_.record_requests) requests_.push_back(std::move(req));
    }
    cv_.notify_all();

    if (answer.delay.count() > 0 && !SleepUnlessStopped(answer.delay)) return finish();
    if (answer.drop) return finish();

    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                      (answer.reason.empty() ? ReasonOf(answer.status) : answer.reason) + "\r\n";
    const size_t total = answer.generated_bytes.value_or(answer.body.size());
    bool has_length = false;
    for (const auto& [n, v] : answer.headers) {
      if (EqualFold(n, "Content-Length") || EqualFold(n, "Transfer-Encoding")) has_length = true;
      out += n + ": " + v + "\r\n";
    }
    if (!has_length) {
      out += answer.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                            : "Content-Length: " + std::to_string(total) + "\r\n";
    }
    const bool keep = options_.keep_alive && !answer.body_bytes_sent && answer.stall.count() == 0 &&
                      !client_closes;
    out += keep ? "\r\n" : "Connection: close\r\n\r\n";
    const size_t to_send = head ? 0 : std::min(total, answer.body_bytes_sent.value_or(total));
    const bool trickle = answer.trickle_bytes > 0 && answer.trickle_interval.count() > 0;
    if (!trickle && !answer.generated_bytes && !answer.chunked) {
      // The whole answer in one write.
      out.append(answer.body, 0, to_send);
      if (!conn.Write(out)) return finish();
    } else {
      // The body in pieces, each made when it is sent (a client may hang up at any of them).
      if (!conn.Write(out)) return finish();
      const size_t piece = trickle ? answer.trickle_bytes : sizeof chunk;
      std::string framed;
      for (size_t sent = 0; sent < to_send;) {
        if (trickle && !SleepUnlessStopped(answer.trickle_interval)) return finish();
        size_t n = std::min(piece, to_send - sent);
        std::string data =
            answer.generated_bytes ? GeneratedBytes(sent, n) : answer.body.substr(sent, n);
        if (answer.chunked) {
          char size_line[24];
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
          framed.assign(size_line);
          framed += data;
          framed += "\r\n";
          if (!conn.Write(framed)) return finish();
        } else if (!conn.Write(data)) {
          return finish();
        }
        sent += n;
      }
      if (answer.chunked && !head && to_send == total && !conn.Write("0\r\n\r\n")) {
        return finish();
      }
    }
    if (!keep) {
      if (answer.stall.count() > 0) SleepUnlessStopped(answer.stall);
      return finish();
    }
  }
}

}  // namespace httpfake
