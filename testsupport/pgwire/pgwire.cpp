#include "testsupport/pgwire/pgwire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/utils/fd.h"
#include "testsupport/httpfake/listen.h"

namespace pgwire {
namespace {

// The codes that the first message of a connection carries after its length.
constexpr std::uint32_t kProtocol3 = 196608;  // a login, protocol 3.0
constexpr std::uint32_t kCancelRequest = 80877102;
constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssEncRequest = 80877104;

constexpr std::uint32_t kTextOid = 25;
constexpr std::size_t kMaxLogin = 10'000;
constexpr std::size_t kMaxMessage = std::size_t{1} << 20;
// The first message of a connection must come within this.
constexpr int kGreetMillis = 5'000;
// A client that neither sends nor takes anything for this long is given up.
constexpr int kIdleMillis = 30'000;

std::uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

void Put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void PutText(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back('\0');
}

// A backend message: its type, its length (which counts itself) and its body.
std::string Message(char type, std::string_view body = {}) {
  std::string out(1, type);
  Put32(out, static_cast<std::uint32_t>(body.size() + 4));
  out.append(body);
  return out;
}

std::string ReadyForQuery() { return Message('Z', "I"); }

// One text column, "v".
std::string RowDescription() {
  std::string body;
  Put16(body, 1);
  PutText(body, "v");
  Put32(body, 0);  // no table
  Put16(body, 0);  // no table column
  Put32(body, kTextOid);
  Put16(body, 0xffff);      // variable length (-1)
  Put32(body, 0xffffffff);  // no type modifier (-1)
  Put16(body, 0);           // text format
  return Message('T', body);
}

std::string DataRow(std::string_view value) {
  std::string body;
  Put16(body, 1);
  Put32(body, static_cast<std::uint32_t>(value.size()));
  body.append(value);
  return Message('D', body);
}

std::string CommandComplete(std::string_view tag) {
  std::string body;
  PutText(body, tag);
  return Message('C', body);
}

// An ErrorResponse or a NoticeResponse (`type` 'E' or 'N').
std::string Report(char type, std::string_view severity, std::string_view code,
                   std::string_view message) {
  std::string body;
  const std::pair<char, std::string_view> fields[] = {
      {'S', severity}, {'V', severity}, {'C', code}, {'M', message}};
  for (const auto& [field, value] : fields) {
    body.push_back(field);
    PutText(body, value);
  }
  body.push_back('\0');
  return Message(type, body);
}

// The start of a copy exchange of no columns in text form ('W' CopyBothResponse, 'G'
// CopyInResponse).
std::string CopyResponse(char type) {
  std::string body(1, '\0');  // text
  Put16(body, 0);
  return Message(type, body);
}

std::string LoginAnswer(int session) {
  std::string out;
  std::string ok;
  Put32(ok, 0);  // AuthenticationOk
  out += Message('R', ok);
  const std::pair<std::string_view, std::string_view> params[] = {
      {"server_version", "15.0"},  {"server_encoding", "UTF8"},
      {"client_encoding", "UTF8"}, {"DateStyle", "ISO, MDY"},
      {"integer_datetimes", "on"}, {"standard_conforming_strings", "on"},
      {"TimeZone", "UTC"},
  };
  for (const auto& [name, value] : params) {
    std::string body;
    PutText(body, name);
    PutText(body, value);
    out += Message('S', body);
  }
  std::string key;
  Put32(key, static_cast<std::uint32_t>(4000 + session));  // the "process id"
  Put32(key, 0x5eed0000u + static_cast<std::uint32_t>(session));
  out += Message('K', key);
  return out;
}

enum class Io { kOk, kClosed, kStopped, kTimedOut };

// Waits, at most `millis`, for `fd` to be ready for `events`, unless `wake` becomes readable
// first (the server stops).
Io Await(int fd, short events, int wake, int millis) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, millis);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Io::kClosed;
    if (n == 0) return Io::kTimedOut;
    if (fds[1].revents != 0) return Io::kStopped;
    return Io::kOk;
  }
}

// Appends what arrives next to `into`.
Io ReadSome(int fd, int wake, int millis, std::string& into) {
  if (Io w = Await(fd, POLLIN, wake, millis); w != Io::kOk) return w;
  char chunk[16384];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Io::kOk;
  if (n <= 0) return Io::kClosed;
  into.append(chunk, static_cast<std::size_t>(n));
  return Io::kOk;
}

// Reads until `into` holds at least `size` bytes.
Io ReadUpTo(int fd, int wake, int millis, std::size_t size, std::string& into) {
  while (into.size() < size) {
    if (Io r = ReadSome(fd, wake, millis, into); r != Io::kOk) return r;
  }
  return Io::kOk;
}

Io SendAll(int fd, int wake, std::string_view data) {
  while (!data.empty()) {
    if (Io w = Await(fd, POLLOUT, wake, kIdleMillis); w != Io::kOk) return w;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Io::kClosed;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Io::kOk;
}

// Takes one whole frontend message off the front of `in`: 1 when there was one, 0 when more
// must be read first, -1 when what is there is no message.
int TakeMessage(std::string& in, char& type, std::string& body) {
  if (in.size() < 5) return 0;
  const std::uint32_t length = Get32(in.data() + 1);
  if (length < 4 || length > kMaxMessage) return -1;
  if (in.size() < 1 + std::size_t{length}) return 0;
  type = in[0];
  body.assign(in, 5, length - 4);
  in.erase(0, 1 + std::size_t{length});
  return 1;
}

// The text up to the first NUL of `body`, from `from` on.
std::string_view TextAt(std::string_view body, std::size_t from) {
  if (from >= body.size()) return {};
  body.remove_prefix(from);
  return body.substr(0, body.find('\0'));
}

// A cancel request (`in`: length, code, process id, key) that names a session of ours by its
// process id and key adds that session to `cancelled`.
void NoteCancelled(const std::string& in, std::vector<int>& cancelled) {
  const std::uint32_t pid = Get32(in.data() + 8);
  const std::uint32_t key = Get32(in.data() + 12);
  if (pid <= 4000) return;
  const std::uint32_t session = pid - 4000;
  if (key == 0x5eed0000u + session) cancelled.push_back(static_cast<int>(session));
}

}  // namespace

utils::Result<std::unique_ptr<Server>> Server::Start() {
  std::unique_ptr<Server> s(new Server());
  auto listener = httpfake::Listen("127.0.0.1", 0, 16);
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
  if (wake_pipe_[1] >= 0) {
    const char one = 1;
    (void)!::write(wake_pipe_[1], &one, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  held_cancels_.clear();  // their clients see the close and end
  for (auto& session : sessions_) session.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void Server::SetMode(Mode mode, bool ping_too) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  ping_too_ = ping_too;
}

void Server::SetMarkedMode(std::string marker, Mode mode) {
  std::lock_guard lock(mu_);
  marked_marker_ = std::move(marker);
  marked_mode_ = mode;
}

void Server::SetErrorMessage(std::string message) {
  std::lock_guard lock(mu_);
  error_message_ = std::move(message);
}

void Server::SetLoginNotice(std::string severity, std::string message) {
  std::lock_guard lock(mu_);
  login_notice_severity_ = std::move(severity);
  login_notice_ = std::move(message);
}

void Server::SetStatementNotice(std::string severity, std::string message, int count) {
  std::lock_guard lock(mu_);
  statement_notice_severity_ = std::move(severity);
  statement_notice_ = std::move(message);
  statement_notices_ = count;
}

void Server::SetHoldCancels(bool hold) {
  std::lock_guard lock(mu_);
  hold_cancels_ = hold;
}

int Server::Sessions() const {
  std::lock_guard lock(mu_);
  return logged_in_;
}

int Server::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int Server::CancelRequests() const {
  std::lock_guard lock(mu_);
  return cancels_;
}

bool Server::AwaitClosed(int count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] { return closed_ >= count; });
}

bool Server::AwaitCancelRequests(int count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] { return cancels_ >= count; });
}

void Server::NoteClosed() {
  {
    std::lock_guard lock(mu_);
    ++closed_;
  }
  changed_.notify_all();
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);  // until a client comes or the server stops
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Greet(fd);
  }
}

void Server::Greet(int raw_fd) {
  utils::UniqueFd fd(raw_fd);
  const int wake = wake_pipe_[0];
  // At most a refusal of TLS and one of GSS encryption come before the real first message.
  for (int round = 0; round < 3; ++round) {
    std::string in;
    if (ReadUpTo(fd.get(), wake, kGreetMillis, 8, in) != Io::kOk) return;
    const std::uint32_t length = Get32(in.data());
    const std::uint32_t code = Get32(in.data() + 4);
    if (length == 8 && (code == kSslRequest || code == kGssEncRequest)) {
      if (SendAll(fd.get(), wake, "N") != Io::kOk) return;
      continue;
    }
    if (length == 16 && code == kCancelRequest) {
      if (ReadUpTo(fd.get(), wake, kGreetMillis, 16, in) != Io::kOk) return;
      bool hold = false;
      {
        std::lock_guard lock(mu_);
        ++cancels_;
        hold = hold_cancels_;
        NoteCancelled(in, cancelled_);
      }
      changed_.notify_all();
      // Closing the connection is the whole answer; a held one is closed by the destructor.
      if (hold) held_cancels_.push_back(std::move(fd));
      return;
    }
    if (code != kProtocol3 || length <= 8 || length > kMaxLogin) return;
    if (ReadUpTo(fd.get(), wake, kGreetMillis, length, in) != Io::kOk) return;
    if (static_cast<int>(sessions_.size()) >= kMaxSessions) return;
    int session = 0;
    {
      std::lock_guard lock(mu_);
      session = ++logged_in_;
    }
    const int owned = fd.Release();
    sessions_.emplace_back([this, owned, session] { Serve(owned, session); });
    return;
  }
}

void Server::Serve(int raw_fd, int session) {
  utils::UniqueFd fd(raw_fd);
  const int wake = wake_pipe_[0];
  std::string login = LoginAnswer(session);
  {
    std::lock_guard lock(mu_);
    if (!login_notice_.empty()) {
      login += Report('N', login_notice_severity_, "01000", login_notice_);
    }
  }
  login += ReadyForQuery();
  if (Io r = SendAll(fd.get(), wake, login); r != Io::kOk) {
    if (r == Io::kClosed) NoteClosed();
    return;
  }
  std::string in;
  std::string parsed;       // the statement of the extended protocol's Parse
  bool have_parse = false;  // since the last Sync
  bool stalled = false;     // from now on nothing is answered
  for (;;) {
    char type = 0;
    std::string body;
    const int got = TakeMessage(in, type, body);
    if (got < 0) return;
    if (got == 0) {
      const Io r = ReadSome(fd.get(), wake, kIdleMillis, in);
      if (r == Io::kClosed) NoteClosed();
      if (r != Io::kOk) return;
      continue;
    }
    if (type == 'X') {  // Terminate: the client says goodbye and closes
      NoteClosed();
      return;
    }
    bool simple = false;
    std::string_view statement;
    if (type == 'Q') {
      simple = true;
      statement = TextAt(body, 0);
    } else if (type == 'P') {
      parsed = std::string(TextAt(body, TextAt(body, 0).size() + 1));
      have_parse = true;
      continue;
    } else if (type == 'S' && have_parse) {
      have_parse = false;
      statement = parsed;
    } else if (type == 'S' && !stalled) {
      if (SendAll(fd.get(), wake, ReadyForQuery()) != Io::kOk) return;
      continue;
    } else {
      continue;  // Bind, Describe, Execute, Flush, Close: their answers come at the Sync
    }

    std::chrono::milliseconds every{0};
    {
      std::lock_guard lock(mu_);
      if (!trickle_marker_.empty() && statement.find(trickle_marker_) != std::string_view::npos)
        every = trickle_every_;
    }
    if (!stalled && every.count() > 0) {
      const std::string head = simple ? "" : Message('1') + Message('2');
      bool gone = false;
      const bool goes_on = Trickle(fd.get(), session, head + RowDescription(), every, gone);
      if (gone) NoteClosed();
      if (!goes_on) return;
      continue;
    }
    Mode mode = Mode::kAnswer;
    std::string notices;
    std::string error_message;
    // The client's own statement after its login: the check that the server answers, or the
    // DateStyle setting.
    const bool own = statement.empty() || statement.starts_with("SET DateStyle");
    {
      std::lock_guard lock(mu_);
      const bool marked =
          !marked_marker_.empty() && statement.find(marked_marker_) != std::string_view::npos;
      if (marked || !own || ping_too_) {
        mode = marked ? marked_mode_ : mode_;
        if (!statement_notice_.empty() && !stalled) {
          for (int i = 0; i < statement_notices_; ++i) {
            notices += Report('N', statement_notice_severity_, "01000", statement_notice_);
          }
        }
      }
      error_message = error_message_;
    }
    if (!notices.empty()) {
      if (Io r = SendAll(fd.get(), wake, notices); r != Io::kOk) {
        if (r == Io::kClosed) NoteClosed();
        return;
      }
    }
    if (stalled || mode == Mode::kStall) {
      stalled = true;
      continue;
    }
    std::string answer = simple ? "" : Message('1') + Message('2');  // ParseComplete, BindComplete
    if (mode == Mode::kCopyBoth || mode == Mode::kCopyIn) {
      answer += CopyResponse(mode == Mode::kCopyBoth ? 'W' : 'G');
      if (SendAll(fd.get(), wake, answer) != Io::kOk) return;
      stalled = true;
      continue;
    }
    if (mode == Mode::kFail) {
      answer = Report('E', "ERROR", "XX000", error_message) + ReadyForQuery();
      if (Io r = SendAll(fd.get(), wake, answer); r != Io::kOk) {
        if (r == Io::kClosed) NoteClosed();
        return;
      }
      continue;
    }
    if (mode == Mode::kEndless) {
      answer += RowDescription();
      std::string rows;
      const std::string row = DataRow(std::string(200, 'x'));
      for (int i = 0; i < 256; ++i) rows += row;
      if (Stream(fd.get(), answer, rows)) NoteClosed();
      return;
    }
    if (statement.empty()) {
      answer += simple ? "" : Message('n');  // NoData
      answer += Message('I');                // EmptyQueryResponse
    } else if (own) {
      std::string style;
      PutText(style, "DateStyle");
      PutText(style, "ISO, MDY");
      answer += simple ? "" : Message('n');
      answer += Message('S', style) + CommandComplete("SET");
    } else {
      answer += RowDescription() + CommandComplete("SELECT 0");
    }
    answer += ReadyForQuery();
    if (Io r = SendAll(fd.get(), wake, answer); r != Io::kOk) {
      if (r == Io::kClosed) NoteClosed();
      return;
    }
  }
}

bool Server::Stream(int fd, const std::string& head, const std::string& rows) {
  std::string pending = head;
  std::size_t sent = 0;
  char scratch[16384];
  for (;;) {
    if (sent == pending.size()) {
      pending = rows;
      sent = 0;
    }
    pollfd fds[2] = {{fd, POLLIN | POLLOUT, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, kIdleMillis);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0) return false;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // What the client sends meanwhile is dropped; its end of the connection going away ends
      // the stream.
      const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    if ((fds[0].revents & POLLOUT) != 0) {
      const ssize_t put =
          ::send(fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && errno != EAGAIN && errno != EINTR) return true;
      if (put > 0) sent += static_cast<std::size_t>(put);
    }
  }
}

void Server::SetTrickle(std::string marker, std::chrono::milliseconds every) {
  std::lock_guard lock(mu_);
  trickle_marker_ = std::move(marker);
  trickle_every_ = every;
}

bool Server::Trickle(int fd, int session, const std::string& head, std::chrono::milliseconds every,
                     bool& gone) {
  using Clock = std::chrono::steady_clock;
  const int wake = wake_pipe_[0];
  const auto cancels = [&] {
    std::lock_guard lock(mu_);
    return std::count(cancelled_.begin(), cancelled_.end(), session);
  };
  const auto before = cancels();
  const auto end = Clock::now() + std::chrono::milliseconds(kIdleMillis);
  std::string out = head;
  auto next = Clock::now();
  char scratch[16384];
  for (long row = 0;; ++row) {
    if (cancels() != before) {
      out += Report('E', "ERROR", "57014", "canceling statement due to user request");
      out += ReadyForQuery();
      const Io r = SendAll(fd, wake, out);
      gone = r == Io::kClosed;
      return r == Io::kOk;
    }
    const auto now = Clock::now();
    if (now >= end) {
      out += CommandComplete("SELECT " + std::to_string(row)) + ReadyForQuery();
      const Io r = SendAll(fd, wake, out);
      gone = r == Io::kClosed;
      return r == Io::kOk;
    }
    if (now >= next) {
      out += DataRow("row " + std::to_string(row));
      if (Io r = SendAll(fd, wake, out); r != Io::kOk) {
        gone = r == Io::kClosed;
        return false;
      }
      out.clear();
      next = now + every;
    }
    // A cancel is looked for at least every 10 ms; what the client sends meanwhile is dropped,
    // and its end of the connection going away ends the session.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    const Io w =
        Await(fd, POLLIN, wake, static_cast<int>(std::clamp<long long>(wait.count(), 0, 10)));
    if (w == Io::kStopped || w == Io::kClosed) return false;
    if (w == Io::kOk) {
      const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        gone = true;
        return false;
      }
    }
  }
}

}  // namespace pgwire
