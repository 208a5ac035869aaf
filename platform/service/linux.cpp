#include "platform/service/linux.h"
#include "base/utils/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace svc {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// A unix socket address: an absolute path, or "@name" for the abstract namespace.
struct UnixAddress {
  sockaddr_un sa{};
  socklen_t len = 0;
};

utils::Result<UnixAddress> ParseUnixAddress(const std::string& text) {
  UnixAddress a;
  a.sa.sun_family = AF_UNIX;
  const bool abstract = !text.empty() && text[0] == '@';
  if (!abstract && (text.empty() || text[0] != '/')) {
    return utils::Fail("unsupported socket address \"" + text +
                       "\": neither an absolute path nor an abstract name");
  }
  if (text.size() > sizeof(a.sa.sun_path) - (abstract ? 0 : 1) || (abstract && text.size() < 2)) {
    return utils::Fail("unsupported socket address \"" + text + "\": bad length");
  }
  std::memcpy(a.sa.sun_path, text.data(), text.size());
  if (abstract) a.sa.sun_path[0] = '\0';
  a.len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
  return a;
}

using Fd = utils::UniqueFd;

// 0, or the errno of the failed send.
int SendRaw(int fd, const UnixAddress& to, const std::string& data) {
  for (;;) {
    ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to.sa), to.len);
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

utils::Status SendTo(int fd, const UnixAddress& to, const std::string& data) {
  if (int err = SendRaw(fd, to, data)) return utils::Fail(ErrnoText(err));
  return {};
}

utils::Result<int> DatagramSocket() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return utils::Fail("socket: " + ErrnoText(errno));
  return fd;
}

// ---- stop signals ----------------------------------------------------------------------
//
// SIGTERM and SIGINT are caught by a handler that writes the signal's number into a pipe; a
// thread reads the pipe. Handlers (not a blocked signal mask) so that the programs that the
// service starts inherit the default behaviour of both signals.

std::atomic<int> gSignalPipe{-1};

void OnStopSignal(int sig) {
  const int saved = errno;
  const int fd = gSignalPipe.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    ssize_t r = ::write(fd, &b, 1);
    (void)r;
  }
  errno = saved;
}

class StopSignals {
 public:
  static utils::Result<std::unique_ptr<StopSignals>> Install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return utils::Fail("pipe: " + ErrnoText(errno));
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    int expected = -1;
    if (!gSignalPipe.compare_exchange_strong(expected, fds[1])) {
      ::close(fds[0]);
      ::close(fds[1]);
      return utils::Fail("a service is already running in this process");
    }
    auto s = std::unique_ptr<StopSignals>(new StopSignals(fds[0], fds[1]));
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &s->oldTerm_);
    ::sigaction(SIGINT, &sa, &s->oldInt_);
    return s;
  }

  ~StopSignals() {
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    gSignalPipe.store(-1);
    ::close(read_);
    ::close(write_);
  }

  // The next signal's number; 0 after Interrupt.
  int Wait() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(read_, &b, 1);
      if (n == 1) return b;
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
  }

  void Interrupt() {
    const unsigned char b = 0;
    ssize_t r = ::write(write_, &b, 1);
    (void)r;
  }

 private:
  StopSignals(int r, int w) : read_(r), write_(w) {}
  int read_;
  int write_;
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
};

// ---- syslog ---------------------------------------------------------------------------------

constexpr int kFacilityDaemon = 3;
constexpr int kSeverityError = 3;
// Parts of an over-long message; well below what a datagram socket takes.
constexpr std::size_t kSyslogPart = 16 * 1024;

std::string SyslogTimestamp() {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The end of the longest prefix of `s` from `from` no longer than `max` bytes that does not
// cut a UTF-8 sequence.
std::size_t PartEnd(const std::string& s, std::size_t from, std::size_t max) {
  std::size_t end = from + max;
  if (end >= s.size()) return s.size();
  std::size_t e = end;
  while (e > from && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) --e;
  return e > from ? e : end;
}

class SyslogLogger final : public Logger {
 public:
  SyslogLogger(int fd, UnixAddress to, std::string ident)
      : fd_(fd), to_(to), ident_(std::move(ident)) {}

  utils::Status Error(std::uint32_t /*eventId*/, const std::string& message) override {
    const std::string header = "<" + std::to_string(kFacilityDaemon * 8 + kSeverityError) + ">" +
                               SyslogTimestamp() + " " + ident_ + "[" + std::to_string(::getpid()) +
                               "]: ";
    std::lock_guard<std::mutex> lock(mu_);
    int err = SendRaw(fd_.get(), to_, header + message);
    if (err == EMSGSIZE) {
      err = 0;
      for (std::size_t from = 0, end = 0; from < message.size() && err == 0; from = end) {
        end = PartEnd(message, from, kSyslogPart);
        err = SendRaw(fd_.get(), to_, header + message.substr(from, end - from));
      }
    }
    if (err != 0) return utils::Fail("syslog: " + ErrnoText(err));
    return {};
  }

 private:
  Fd fd_;
  UnixAddress to_;
  std::string ident_;
  std::mutex mu_;
};

// ---- the service manager ----------------------------------------------------------------------

utils::Result<UnixAddress> NotifyAddress() {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') {
    return utils::Fail("not started by the service manager: NOTIFY_SOCKET is not set");
  }
  auto a = ParseUnixAddress(env);
  if (!a) return utils::Fail("NOTIFY_SOCKET: " + a.error().Text());
  return a;
}

class LinuxManager final : public Manager {
 public:
  explicit LinuxManager(LinuxOptions options) : options_(std::move(options)) {}

  utils::Result<bool> IsService() override {
    const char* env = std::getenv("NOTIFY_SOCKET");
    if (env == nullptr || *env == '\0') return false;
    auto a = NotifyAddress();
    if (!a) return utils::Fail(a.error());
    return true;
  }

  utils::Result<std::unique_ptr<Logger>> OpenEventLog(const std::string& source) override {
    return OpenSyslog(source, options_.syslogSocket);
  }

  utils::Status Run(const std::string& name, Handler& handler) override {
    auto address = NotifyAddress();
    if (!address) return utils::Fail(address.error());
    auto sock = DatagramSocket();
    if (!sock) return utils::Fail(sock.error());
    Fd notifyFd(*sock);
    auto signals = StopSignals::Install();
    if (!signals) return utils::Fail(signals.error());

    Requests requests;
    Statuses statuses;
    std::mutex mu;
    Status current{State::StartPending};

    std::thread exec([&] {
      handler.Execute({name}, requests, statuses);
      statuses.Close();
    });
    std::thread watcher([&] {
      while (int sig = (*signals)->Wait()) {
        ChangeRequest r;
        r.cmd = sig == SIGINT ? Cmd::Shutdown : Cmd::Stop;
        {
          std::lock_guard<std::mutex> lock(mu);
          r.currentStatus = current;
        }
        requests.Push(r);
      }
    });

    while (auto st = statuses.Pop()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        current = *st;
      }
      // A failed report is not fatal: the service goes on, and systemd acts on what it missed
      // (a start that never reports ready runs into the unit's start timeout).
      if (st->state == State::Running) {
        (void)SendTo(notifyFd.get(), *address, "READY=1");
      } else if (st->state == State::StopPending) {
        (void)SendTo(notifyFd.get(), *address, "STOPPING=1");
      }
    }
    exec.join();
    requests.Close();
    (*signals)->Interrupt();
    watcher.join();
    return {};
  }

 private:
  LinuxOptions options_;
};

}  // namespace

std::unique_ptr<Manager> NewLinuxManager(LinuxOptions options) {
  return std::make_unique<LinuxManager>(std::move(options));
}

std::unique_ptr<Manager> NewManager() { return NewLinuxManager(); }

utils::Status Notify(const std::string& address, const std::string& message) {
  auto a = ParseUnixAddress(address);
  if (!a) return utils::Fail(a.error());
  auto sock = DatagramSocket();
  if (!sock) return utils::Fail(sock.error());
  Fd fd(*sock);
  return SendTo(fd.get(), *a, message);
}

utils::Result<std::unique_ptr<Logger>> OpenSyslog(const std::string& source,
                                                  const std::string& socketPath) {
  auto a = ParseUnixAddress(socketPath);
  if (!a) return utils::Fail("syslog: " + a.error().Text());
  auto sock = DatagramSocket();
  if (!sock) return utils::Fail("syslog: " + sock.error().Text());
  // A syslog daemon that does not take the datagram within a second loses it, rather than
  // holding the service up.
  timeval tv{1, 0};
  ::setsockopt(*sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string ident = source;
  for (char& c : ident) {
    if (std::isspace(static_cast<unsigned char>(c))) c = '-';
  }
  return std::unique_ptr<Logger>(std::make_unique<SyslogLogger>(*sock, *a, std::move(ident)));
}

}  // namespace svc
