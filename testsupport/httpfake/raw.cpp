#include "testsupport/httpfake/raw.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "testsupport/httpfake/listen.h"

namespace httpfake {
namespace {

constexpr size_t kMaxRequestHeadBytes = 1 << 20;
constexpr int kIoTimeoutMillis = 10000;

// The value of the request's Content-Length field (letter case ignored), or 0.
size_t ContentLength(std::string_view head) {
  for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;
       pos = head.find("\r\n", pos + 2)) {
    std::string_view line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
    constexpr std::string_view kName = "content-length:";
    if (line.size() < kName.size()) continue;
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) {
      char c = line[i];
      match = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kName[i];
    }
    if (match) return std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

utils::Result<std::unique_ptr<RawServer>> RawServer::Start(const std::string& address, int port) {
  std::unique_ptr<RawServer> s(new RawServer());
  s->address_ = address;
  auto listener = Listen(address, port, 16);
  if (!listener) return utils::Fail(listener.error());
  s->listen_fd_ = listener->fd;
  s->port_ = listener->port;
  if (::pipe2(s->wake_pipe_, O_CLOEXEC) != 0) {
    return utils::Fail(std::string("pipe: ") + std::strerror(errno));
  }
  RawServer* raw = s.get();
  s->acceptor_ = std::thread([raw] { raw->AcceptLoop(); });
  return s;
}

RawServer::~RawServer() {
  if (wake_pipe_[1] >= 0) {
    char one = 1;
    (void)!::write(wake_pipe_[1], &one, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string RawServer::Url(std::string_view path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

void RawServer::Enqueue(std::string answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

std::vector<RawRequest> RawServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int RawServer::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void RawServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    Serve(fd);
    ::close(fd);
  }
}

void RawServer::Serve(int fd) {
  // Reads what is there within the time limit, unless the server is stopping.
  auto read_more = [&](std::string& into) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, kIoTimeoutMillis) <= 0 || (fds[1].revents & POLLIN)) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    into.append(chunk, static_cast<size_t>(n));
    return true;
  };
  std::string in;
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxRequestHeadBytes || !read_more(in)) return;
  }
  RawRequest req;
  req.head = in.substr(0, end);
  const size_t length = ContentLength(req.head);
  while (in.size() < end + 4 + length) {
    if (!read_more(in)) return;
  }
  req.body = in.substr(end + 4, length);
  std::string_view line = std::string_view(req.head).substr(0, req.head.find("\r\n"));
  size_t sp = line.find(' ');
  req.method = std::string(line.substr(0, sp));
  if (sp != std::string_view::npos) {
    std::string_view rest = line.substr(sp + 1);
    req.target = std::string(rest.substr(0, rest.find(' ')));
  }
  std::string answer;
  bool have = false;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(req));
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
      have = true;
    }
  }
  for (size_t sent = 0; have && sent < answer.size();) {
    ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace httpfake
