#include "testsupport/tlsrelay/tlsrelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/utils/fd.h"
#include "testsupport/httpfake/listen.h"

namespace tlsrelay {
namespace {

constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssEncRequest = 80877104;

// The first message of a connection, and the TLS handshake, must come within this.
constexpr int kGreetMillis = 5'000;
// How long the relay waits for more of the server's bytes before it writes a record that is not
// full.
constexpr auto kGather = std::chrono::milliseconds(2);
// What the relay holds for either direction before it stops reading that direction's sender.
constexpr std::size_t kMaxHeld = std::size_t{1} << 20;

using Clock = std::chrono::steady_clock;

std::uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits at most `millis` for `fd` to be ready for `events`; false when it was not, or when
// `wake` became readable first (the relay stops).
bool Await(int fd, short events, int wake, int millis) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, millis);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && fds[1].revents == 0;
  }
}

// Reads exactly `size` bytes of the start of a connection.
bool ReadExactly(int fd, int wake, std::size_t size, std::string& into) {
  while (into.size() < size) {
    if (!Await(fd, POLLIN, wake, kGreetMillis)) return false;
    char chunk[64];
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, size - into.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

bool SendByte(int fd, char c) {
  for (;;) {
    const ssize_t n = ::send(fd, &c, 1, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

utils::UniqueFd ConnectTo(const std::string& host, int port) {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return utils::UniqueFd();
  int r = 0;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return utils::UniqueFd();
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Appends what `fd` has to `into`; false at its end (or a failure).
bool ReadPlain(int fd, std::string& into, std::size_t max) {
  char chunk[16384];
  while (into.size() < max) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

// The client's end of a relayed connection: TLS or plain, nonblocking.
class ClientEnd {
 public:
  ClientEnd(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~ClientEnd() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  ClientEnd(const ClientEnd&) = delete;
  ClientEnd& operator=(const ClientEnd&) = delete;

  // Does the TLS handshake (nothing for a plain end); whether it succeeded.
  bool Handshake(int wake) {
    if (ssl_ == nullptr) return true;
    SSL_set_fd(ssl_, fd_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kGreetMillis);
    for (;;) {
      const int r = SSL_accept(ssl_);
      if (r == 1) return true;
      const int err = SSL_get_error(ssl_, r);
      ERR_clear_error();
      short events = 0;
      if (err == SSL_ERROR_WANT_READ) events = POLLIN;
      if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (events == 0 || left.count() <= 0) return false;
      if (!Await(fd_, events, wake, static_cast<int>(left.count()))) return false;
    }
  }

  // Appends what the client sent to `into` (up to about `max` bytes held); false at its end (or a
  // failure).
  bool Read(std::string& into, std::size_t max) {
    if (ssl_ == nullptr) return ReadPlain(fd_, into, max);
    char chunk[16384];
    while (into.size() < max) {
      const int r = SSL_read(ssl_, chunk, sizeof chunk);
      if (r > 0) {
        into.append(chunk, static_cast<std::size_t>(r));
        continue;
      }
      const int err = SSL_get_error(ssl_, r);
      ERR_clear_error();
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    }
    return true;
  }

  // Writes `data` whole, as one TLS record, or nothing for now (the same `data` must come
  // again); for a plain end, as much as goes, taken off the front. False on a failure.
  bool Write(std::string& data, bool& wrote) {
    wrote = false;
    if (data.empty()) return true;
    if (ssl_ != nullptr) {
      const int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (r > 0) {
        data.clear();
        wrote = true;
        return true;
      }
      const int err = SSL_get_error(ssl_, r);
      ERR_clear_error();
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    }
    for (;;) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.erase(0, static_cast<std::size_t>(n));
        wrote = data.empty();
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  }

  // Whether the TLS layer holds bytes of the client's already read from the socket.
  bool Holds() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

  void Close() {
    if (ssl_ != nullptr) {
      (void)SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Sends as much of the front of `data` as goes; false on a failure.
bool SendPlain(int fd, std::string& data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

}  // namespace

utils::Result<std::unique_ptr<Relay>> Relay::Start(Options options) {
  // A client that goes away mid-answer must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Relay> r(new Relay());
  r->options_ = std::move(options);
  if (r->options_.record_bytes == 0 || r->options_.record_bytes > 16384) {
    return utils::Fail("a TLS record holds 1 to 16384 plain bytes");
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return utils::Fail("cannot create a TLS context");
  r->ctx_ = ctx;
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, r->options_.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, r->options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    return utils::Fail("cannot load the relay's certificate \"" + r->options_.cert_file +
                       "\" or its key");
  }
  auto listener = httpfake::Listen("127.0.0.1", 0, 64);
  if (!listener) return utils::Fail(listener.error());
  r->listen_fd_ = listener->fd;
  r->port_ = listener->port;
  if (::pipe2(r->wake_pipe_, O_CLOEXEC) != 0) {
    return utils::Fail(std::string("pipe: ") + std::strerror(errno));
  }
  Relay* raw = r.get();
  r->acceptor_ = std::thread([raw] { raw->AcceptLoop(); });
  return r;
}

Relay::~Relay() {
  if (wake_pipe_[1] >= 0) {
    const char one = 1;
    (void)!::write(wake_pipe_[1], &one, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& c : connections_) c.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

int Relay::TlsConnections() const {
  std::lock_guard lock(mu_);
  return tls_;
}

int Relay::PlainConnections() const {
  std::lock_guard lock(mu_);
  return plain_;
}

void Relay::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);  // until a client comes or the relay stops
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (static_cast<int>(connections_.size()) >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Relay::Serve(int raw_fd) {
  utils::UniqueFd client(raw_fd);
  const int wake = wake_pipe_[0];
  std::string first;
  bool tls = false;
  // At most a refusal of GSS encryption comes before the TLS request or the real first message.
  for (int round = 0; round < 3; ++round) {
    first.clear();
    if (!ReadExactly(client.get(), wake, 8, first)) return;
    const std::uint32_t length = Get32(first.data());
    const std::uint32_t code = Get32(first.data() + 4);
    if (length == 8 && code == kGssEncRequest) {
      if (!SendByte(client.get(), 'N')) return;
      continue;
    }
    if (length == 8 && code == kSslRequest) {
      if (!SendByte(client.get(), 'S')) return;
      first.clear();
      tls = true;
    }
    break;
  }
  SetNonBlocking(client.get());
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    if (ssl == nullptr) return;
  }
  ClientEnd end(client.get(), ssl);
  if (!end.Handshake(wake)) return;
  utils::UniqueFd backend = ConnectTo(options_.backend_host, options_.backend_port);
  if (!backend.valid()) {
    end.Close();
    return;
  }
  SetNonBlocking(backend.get());
  {
    std::lock_guard lock(mu_);
    ++(tls ? tls_ : plain_);
  }

  std::string up = std::move(first);  // the client's bytes for the server
  std::string down;                   // the server's bytes for the client
  std::string record;                 // a record being written to the client
  bool server_open = true;
  Clock::time_point last_arrival = Clock::now();
  for (;;) {
    if (up.size() < kMaxHeld && !end.Read(up, kMaxHeld)) break;  // the client is gone
    if (!SendPlain(backend.get(), up)) break;
    if (server_open && down.size() < kMaxHeld) {
      const std::size_t before = down.size();
      server_open = ReadPlain(backend.get(), down, kMaxHeld);
      if (down.size() != before) last_arrival = Clock::now();
    }
    // Records to the client: full ones as soon as they are, the rest once the server pauses.
    bool blocked = false;
    for (;;) {
      if (record.empty()) {
        const bool gathered = Clock::now() - last_arrival >= kGather || !server_open;
        if (down.empty() || (down.size() < options_.record_bytes && !gathered)) break;
        const std::size_t take = std::min(down.size(), options_.record_bytes);
        record.assign(down, 0, take);
        down.erase(0, take);
      }
      bool wrote = false;
      if (!end.Write(record, wrote)) {
        end.Close();
        return;
      }
      if (!wrote) {
        blocked = true;
        break;
      }
    }
    if (!server_open && down.empty() && record.empty()) break;  // the server is done
    if (end.Holds()) continue;

    int millis = -1;
    if (!down.empty() && record.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(kGather - (Clock::now() - last_arrival));
      millis = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd fds[3] = {
        {client.get(),
         static_cast<short>((up.size() < kMaxHeld ? POLLIN : 0) | (blocked ? POLLOUT : 0)), 0},
        {server_open || !up.empty() ? backend.get() : -1,
         static_cast<short>((server_open && down.size() < kMaxHeld ? POLLIN : 0) |
                            (!up.empty() ? POLLOUT : 0)),
         0},
        {wake, POLLIN, 0}};
    const int n = ::poll(fds, 3, millis);
    if (n < 0 && errno != EINTR) break;
    if (fds[2].revents != 0) break;
  }
  end.Close();
}

}  // namespace tlsrelay
