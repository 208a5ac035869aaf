#include "agent/sqlDrivers/mssql/odbc.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <netinet/in.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/utils/logs.h"
#include "base/strings/strings.h"

namespace mssql {
namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC wide characters must be UTF-16");

// SQL Server's own column type codes.
constexpr SQLSMALLINT kSsTimestampOffset = -155;

const SQLWCHAR* W(const std::u16string& s) { return reinterpret_cast<const SQLWCHAR*>(s.c_str()); }

using Clock = std::chrono::steady_clock;

struct DiagRecord {
  std::string state;
  std::string message;  // redacted, and cut to a quote's length
  bool cut = false;     // not read: too long (the message says so)
};

// The most UTF-16 units that one call of SQLGetDiagRec hands over: its buffer length is a
// SQLSMALLINT, and the last unit holds the terminating NUL.
constexpr SQLSMALLINT kDiagUnits = 32767;
// Where the diagnostics of a handle are read: through the driver manager, or from the ODBC
// driver itself with the driver's own handle (see DriverDiag).
struct DiagSource {
  SQLSMALLINT type;
  SQLHANDLE handle;
  decltype(&SQLGetDiagRecW) rec = &SQLGetDiagRecW;
  decltype(&SQLGetDiagFieldW) field = &SQLGetDiagFieldW;
};

// The most diagnostic records that a call may have left for any of them to be read. FreeTDS sorts
// a call's records (errors first) at the first one read, at a cost that grows with the square of
// their number (4,000: some 0.15 s; 10,000: 1 s; 50,000: 20 s), in one call that nothing can
// cut short. Past this many, none is read: they are counted.
constexpr SQLINTEGER kMostRecordsRead = 4000;

// The most diagnostic records read for a failed call's error.
constexpr SQLSMALLINT kDiagRecords = 10;

// The diagnostic records of a handle's last call, from the first on: at most `most`, and none
// once `until` has passed. Each message is read whole before it is redacted and cut
// (utils::CutQuote), so that a credential that the message quotes is recognised wherever it
// stands.
//
// Each message is asked for with the largest buffer that the call takes, or that the answer
// bound `maxBytes` allows. The driver tells that a message did not fit by
// SQL_SUCCESS_WITH_INFO (01004 on the call itself) and a length (TextLength) that reaches the
// buffer's end; psqlODBC says nothing but fills the buffer, which it counts in bytes of UTF-8,
// and hands the rest on as the next record (and a buffer that ends inside a character of the
// message gives a stand-in text with no sign of the cut, so the first buffer is never a small
// one). A message that did not fit is not read: the record says so in its place (`cut`), and no
// further record is read, since the next one may be that message's rest.
std::vector<DiagRecord> DiagRecords(const DiagSource& source, std::size_t maxBytes,
                                    SQLSMALLINT most = kDiagRecords,
                                    Clock::time_point until = Clock::time_point::max()) {
  const auto units =
      static_cast<SQLSMALLINT>(std::clamp<std::size_t>(maxBytes / sizeof(SQLWCHAR), 1, kDiagUnits));
  std::vector<SQLWCHAR> msg(static_cast<std::size_t>(units));
  std::vector<DiagRecord> records;
  for (SQLSMALLINT i = 1; i <= most && Clock::now() < until; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    msg[0] = 0;
    const SQLRETURN rc =
        source.rec(source.type, source.handle, i, state, &native, msg.data(), units, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    const auto* text = reinterpret_cast<const char16_t*>(msg.data());
    std::size_t size = 0;  // up to the NUL, within the buffer
    while (size + 1 < msg.size() && text[size] != 0) ++size;
    std::string message = ToUtf8(std::u16string_view(text, size));
    const bool cut = rc == SQL_SUCCESS_WITH_INFO || len < 0 || len >= units - 1 ||
                     message.size() + 4 >= static_cast<std::size_t>(units);
    DiagRecord& r = records.emplace_back();
    r.state = ToUtf8(reinterpret_cast<const char16_t*>(state));
    if (!cut) {
      r.message = utils::CutQuote(message);
      continue;
    }
    r.cut = true;
    r.message = units < kDiagUnits
                    ? fmt::format("(message not read: larger than the bound of {} bytes)", maxBytes)
                    : fmt::format(
                          "(message not read: larger than the {} bytes that one "
                          "diagnostic record carries)",
                          (units - 1) * sizeof(SQLWCHAR));
    break;
  }
  return records;
}

std::vector<DiagRecord> DiagRecords(SQLSMALLINT type, SQLHANDLE handle, std::size_t maxBytes) {
  return DiagRecords(DiagSource{type, handle}, maxBytes);
}

// How many diagnostic records a handle's last call left; -1 when the driver does not say.
SQLINTEGER DiagCount(const DiagSource& source) {
  SQLINTEGER count = 0;
  if (!SQL_SUCCEEDED(
          source.field(source.type, source.handle, 0, SQL_DIAG_NUMBER, &count, 0, nullptr))) {
    return -1;
  }
  return count;
}

// The diagnostic records as an error: "SQLSTATE 28000: [FreeTDS][SQL Server]Login failed...".
utils::Error Diag(const std::vector<DiagRecord>& records, std::string_view fallback) {
  std::string text;
  for (const DiagRecord& r : records) {
    if (!text.empty()) text += "; ";
    text += fmt::format("SQLSTATE {}: {}", r.state, r.message);
  }
  if (text.empty()) text = std::string(fallback);
  return utils::Error(text);
}

// The diagnostic records of a handle's last call as an error.
utils::Error Diag(SQLSMALLINT type, SQLHANDLE handle, std::size_t maxBytes,
                  std::string_view fallback) {
  return Diag(DiagRecords(type, handle, maxBytes), fallback);
}

// A request to the server that was not a statement's and that the driver gave up on after the
// connection's time-out (HYT01). The connection is of no further use.
class ConnectionTimedOutError final : public utils::ErrorBase {
 public:
  ConnectionTimedOutError(int seconds, utils::Error diag)
      : text_(fmt::format("the connection to the database timed out (time-out of {} s): {}",
                          seconds, diag.Text())),
        diag_(std::move(diag)) {}
  std::string Text() const override { return text_; }
  const utils::Error* Unwrap() const override { return &diag_; }

 private:
  std::string text_;
  utils::Error diag_;
};

// Whether a message names the server as its source: ODBC drivers open a message with their
// components in brackets, the data source's last ("[FreeTDS][SQL Server]Changed language...").
bool FromSqlServer(std::string_view message) {
  std::string_view last;
  while (message.size() > 1 && message.front() == '[') {
    const std::size_t end = message.find(']');
    if (end == std::string_view::npos) break;
    last = message.substr(0, end + 1);
    message.remove_prefix(end + 1);
  }
  return last == "[SQL Server]";
}

// Whether a diagnostic is logged as a warning: the warnings of class "01", except SQL Server's
// informational messages (PRINT output, "Changed language setting...", which FreeTDS hands on as
// 01000), which are news, not warnings. The driver's own warnings (01S02 and the like) and
// other servers' (psqlODBC's notices and warnings, 01000 without a component) stay warnings.
bool IsWarning(const DiagRecord& r) {
  if (r.state.rfind("01", 0) != 0) return false;
  return !(r.state == "01000" && FromSqlServer(r.message));
}

// The informational diagnostics of calls that succeeded with SQL_SUCCESS_WITH_INFO: the
// server's messages (SQL Server's PRINT and warnings, PostgreSQL's notices through its driver)
// and the driver's own. Nothing of them is written to a stream: they go to the agent's log,
// which redacts them, at the level of their SQLSTATE's class ("01" is a warning, any other
// class information; SQL Server's informational messages are information, see IsWarning). Data
// cut to fit a buffer (01004) is how long values are read, not news.
//
// At most kMaxLogged are logged per statement, whatever the calls they came with; the others
// are counted, and the count follows at the statement's end. Only the records that may still be
// logged are read: the others are counted by the driver's count of records, unread, so the cost
// stays with the few that are logged however many the server sends (and none is read of a call
// that left more than kMostRecordsRead). Each message is read whole
// under the answer bound `maxBytes` (see DiagRecords), and none once `until` (the statement's
// deadline) has passed: those are counted too.
class Messages {
 public:
  static constexpr int kMaxLogged = 20;

  explicit Messages(std::size_t maxBytes) : maxBytes_(maxBytes) {}
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;
  ~Messages() {
    if (skipped_ > 0) {
      utils::MakeLog(fmt::format("{} {}messages from the database were not logged", skipped_,
                                 logged_ > 0 ? "more " : ""),
                     utils::LogLevel::Info);
    }
  }

  void Take(const DiagSource& source, SQLRETURN rc,
            Clock::time_point until = Clock::time_point::max()) {
    if (rc != SQL_SUCCESS_WITH_INFO) return;
    const SQLINTEGER count = DiagCount(source);
    const int room = count > kMostRecordsRead ? 0 : kMaxLogged - logged_;
    std::vector<DiagRecord> records;
    if (room > 0) {
      records = DiagRecords(source, maxBytes_, static_cast<SQLSMALLINT>(room), until);
    }
    for (const DiagRecord& r : records) {
      if (r.state == "01004") continue;
      ++logged_;
      const bool warning = IsWarning(r);
      utils::MakeLog(fmt::format("message from the database: SQLSTATE {}: {}", r.state, r.message),
                     warning ? utils::LogLevel::Warning : utils::LogLevel::Info);
    }
    // The records past those read are counted when the reading stopped short of them (no room
    // left, or the deadline), not when the driver had no further record to hand over: psqlODBC
    // counts the parts of a long message as records of their own, but hands over the whole
    // message as the first one when the buffer takes it. Nor are the records after one that was
    // not read counted: they may be its rest.
    const auto read = static_cast<SQLINTEGER>(records.size());
    if (!records.empty() && records.back().cut) return;
    if (read < room && Clock::now() < until) return;
    if (count > read) skipped_ += count - read;
  }

 private:
  std::size_t maxBytes_;
  int logged_ = 0;
  long long skipped_ = 0;
};

// A limit as an ODBC time-out: whole seconds, rounded up, and at least one (0 is none).
SQLPOINTER TimeoutSeconds(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  const SQLULEN seconds = ms <= 1000 ? 1 : static_cast<SQLULEN>((ms + 999) / 1000);
  return reinterpret_cast<SQLPOINTER>(seconds);
}

struct Stmt {
  SQLHSTMT h = SQL_NULL_HSTMT;
  ~Stmt() { Free(); }
  void Free() {
    if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
    h = SQL_NULL_HSTMT;
  }
};

// The process's sockets: the inode of each, by descriptor (Linux: /proc/self/fd).
std::map<int, ino_t> Sockets() {
  std::map<int, ino_t> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 0 || fd == dirfd(dir)) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode)) {
      out[static_cast<int>(fd)] = st.st_ino;
    }
  }
  closedir(dir);
  return out;
}

// The inodes of the sockets open before a login.
std::set<ino_t> SocketInodes() {
  std::set<ino_t> out;
  for (const auto& [fd, inode] : Sockets()) out.insert(inode);
  return out;
}

// The socket that the ODBC driver opened to the server during a login: a copy (dup) of its
// descriptor, or -1.
//
// Neither FreeTDS nor ODBC hands a connection's socket to the application, and the one thing
// the agent needs it for is to shut it (shutdown(2)) under a driver call that does not return:
// a server that ignores the cancel and keeps sending, or that never answers the login. So the
// socket is found by what it is: a TCP socket connected to the server's port (any port when it
// is not known) that was not open before the login. Each candidate is copied at once and checked
// on the copy (the same socket as listed, stream, connected), so a descriptor closed and reused
// meanwhile is never taken for it; and only a single candidate is taken, so that a socket that
// another thread opened at the same time is never shut by mistake (the connection then has no
// socket to shut, and only the cancel ends its statements). The copy keeps the socket itself
// alive after the driver closes its descriptor, so it is closed as soon as the connection is.
int FindServerSocket(const std::set<ino_t>& before, int port) {
  std::vector<int> found;
  for (const auto& [fd, inode] : Sockets()) {
    if (before.count(inode) != 0) continue;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) continue;
    struct stat st {};
    int type = 0;
    socklen_t typeLen = sizeof type;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    bool ok = fstat(copy, &st) == 0 && st.st_ino == inode &&
              getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM &&
              getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0;
    if (ok && peer.ss_family == AF_INET) {
      ok = port == 0 || ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == port;
    } else if (ok && peer.ss_family == AF_INET6) {
      ok = port == 0 || ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port) == port;
    } else {
      ok = false;
    }
    if (ok) {
      found.push_back(copy);
    } else {
      close(copy);
    }
  }
  if (found.size() == 1) return found[0];
  for (const int fd : found) close(fd);
  return -1;
}

}  // namespace

// The ODBC driver's own diagnostic functions, which the agent calls with the driver's handles
// (SQLGetInfo's SQL_DRIVER_HSTMT), as ODBC allows. The driver manager (unixODBC) copies every
// record of a call into a list of its own at the first diagnostic call after it, at a cost that
// grows with the square of their number (through FreeTDS, 5,000 messages took 2.7 s and 10,000
// took 10 s, wholly within that one call, which nothing can cut short); the driver hands each
// record over by its number. So a statement's records are read from the driver, only those that
// are needed.
struct DriverDiag {
  void* library = nullptr;  // opened again (RTLD_NOLOAD): the driver manager loaded it
  decltype(&SQLGetDiagRecW) rec = nullptr;
  decltype(&SQLGetDiagFieldW) field = nullptr;
  ~DriverDiag() {
    if (library != nullptr) dlclose(library);
  }
};

namespace {

// The driver library that the driver manager loaded for a connection, found by the file name
// that the driver gives (SQL_DRIVER_NAME) among the loaded objects; its diagnostic functions, or
// nullptr.
std::unique_ptr<DriverDiag> LoadDriverDiag(SQLHDBC dbc) {
  char name[256] = {};
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DRIVER_NAME, name, sizeof name, &len)) || name[0] == 0) {
    return nullptr;
  }
  struct Search {
    std::string_view name;
    std::string path;
  } search{name, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        const std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const std::size_t slash = path.rfind('/');
        const std::string_view base =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (base != s->name) return 0;
        s->path = std::string(path);
        return 1;
      },
      &search);
  if (search.path.empty()) return nullptr;
  auto d = std::make_unique<DriverDiag>();
  d->library = dlopen(search.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (d->library == nullptr) return nullptr;
  d->rec = reinterpret_cast<decltype(&SQLGetDiagRecW)>(dlsym(d->library, "SQLGetDiagRecW"));
  d->field = reinterpret_cast<decltype(&SQLGetDiagFieldW)>(dlsym(d->library, "SQLGetDiagFieldW"));
  if (d->rec == nullptr || d->field == nullptr) return nullptr;
  return d;
}

// Where a statement's diagnostics are read: from the driver with its own handle where it can be
// found, else through the driver manager.
DiagSource StatementDiag(SQLHDBC dbc, SQLHSTMT st, const DriverDiag* driver) {
  if (driver == nullptr) return DiagSource{SQL_HANDLE_STMT, st};
  SQLHANDLE own = st;  // in: the statement; out: the driver's handle of it
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DRIVER_HSTMT, &own, sizeof own, nullptr)) ||
      own == nullptr) {
    return DiagSource{SQL_HANDLE_STMT, st};
  }
  return DiagSource{SQL_HANDLE_STMT, own, driver->rec, driver->field};
}

}  // namespace

// Guards the connection's calls to the driver from a thread of its own: it cancels a statement
// that passes its deadline, and shuts the connection's socket under whatever still runs once the
// time for that has come.
//
// The cancel: ODBC lets SQLCancel be called on a statement while another thread runs a call on
// it, and the call then returns; so the deadline holds whatever call is running, also one that
// keeps receiving a little now and then and so never meets the driver's own time-out (which
// counts silence per read). But SQLCancel must not overlap the calls that read or change the
// statement's state without waiting on the server (diagnostics, attributes, freeing): FreeTDS
// then clears the diagnostics that the other call is reading. So the watcher cancels only while
// the statement's thread is inside a call that waits on the server (Enter ... Leave); a deadline
// that passes between two calls is met by the statement's thread itself, which makes no further
// call (Enter refuses) and cancels the statement in its drain. Leave waits for a cancel that is
// still running, so nothing else overlaps it. The cancel runs on a thread of its own, without
// the watcher's lock: FreeTDS's SQLCancel, when it finds the statement between two calls,
// reads until the server acknowledges the cancel, which a server that ignores it never does.
//
// The socket: once `severAt` has passed and the statement (its drain, freeing and closing
// included) or the login is still running, the watcher runs `sever`, and again every 20 ms until
// disarmed, which shuts the socket under the running call (and under a cancel that still reads):
// the driver's reads and writes then fail at once. Sever runs under the watcher's lock, and Disarm
// takes that lock: nothing of a statement is touched after Disarm has returned, so its handle can
// be freed and the copy of the socket closed then.
class Watcher {
 public:
  using Sever = std::function<void()>;

  Watcher() : thread_([this] { Loop(); }) {}
  ~Watcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (canceller_.joinable()) canceller_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // From now on `st` (none for a login) is cancelled once `deadline` has passed while a call
  // that waits on the server runs on it (once per Arm), and `sever` runs once `severAt` has
  // passed, until Disarm.
  void Arm(SQLHSTMT st, Clock::time_point deadline, Clock::time_point severAt, Sever sever) {
    {
      std::lock_guard lock(mu_);
      armed_ = true;
      st_ = st;
      deadline_ = deadline;
      severAt_ = severAt;
      sever_ = std::move(sever);
      cancels_ = st != SQL_NULL_HSTMT;
      inCall_ = false;
      fired_ = false;
      severed_ = false;
    }
    changed_.notify_all();
  }

  // Leaves the statement alone from now on, once a cancel that still runs has returned.
  void Disarm() {
    std::thread canceller;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return !cancelling_; });
      armed_ = false;
      st_ = SQL_NULL_HSTMT;
      sever_ = nullptr;
      canceller = std::move(canceller_);
    }
    if (canceller.joinable()) canceller.join();
  }

  // Before a call that waits on the server: false, and the call must not be made, once the
  // deadline has passed.
  bool Enter() {
    {
      std::lock_guard lock(mu_);
      if (!cancels_ || Clock::now() >= deadline_) return false;
      inCall_ = true;
    }
    changed_.notify_all();
    return true;
  }

  // After that call, once a cancel that it met has returned.
  void Leave() {
    std::unique_lock lock(mu_);
    inCall_ = false;
    changed_.wait(lock, [this] { return !cancelling_; });
  }

  // The drain after a cancel: no more cancels, and the socket is shut at `until` at the latest.
  void Drain(Clock::time_point until) {
    {
      std::lock_guard lock(mu_);
      cancels_ = false;
      severAt_ = std::min(severAt_, until);
    }
    changed_.notify_all();
  }

  // Whether the deadline has passed.
  bool Expired() const {
    std::lock_guard lock(mu_);
    return Clock::now() >= deadline_;
  }

  // Makes the deadline pass now (a test's stand-in for a deadline that falls between two calls).
  void ExpireNow() {
    std::lock_guard lock(mu_);
    deadline_ = Clock::time_point::min();
  }

  Clock::time_point Deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }

  // Whether the watcher cancelled the statement since it was last armed.
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  // Whether the watcher ran `sever` since it was last armed.
  bool Severed() const {
    std::lock_guard lock(mu_);
    return severed_;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!armed_) {
        changed_.wait(lock);
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (now >= severAt_) {
        // Again and again until disarmed: FreeTDS, its login failed, tries again on a new
        // connection (another protocol version).
        severed_ = true;
        if (sever_) sever_();
        changed_.wait_until(lock, now + std::chrono::milliseconds(20));
        continue;
      }
      const bool cancelDue = cancels_ && !fired_ && now >= deadline_;
      if (cancelDue && inCall_) {
        fired_ = true;
        cancelling_ = true;
        if (canceller_.joinable()) canceller_.join();  // the last one returned (not cancelling)
        canceller_ = std::thread([this, st = st_] {
          SQLCancel(st);
          {
            std::lock_guard done(mu_);
            cancelling_ = false;
          }
          changed_.notify_all();
        });
        continue;
      }
      Clock::time_point next = severAt_;
      if (cancels_ && !fired_ && !cancelDue) next = std::min(next, deadline_);
      if (next == Clock::time_point::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, next);
      }
    }
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false;
  SQLHSTMT st_ = SQL_NULL_HSTMT;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point severAt_ = Clock::time_point::max();
  Sever sever_;
  bool cancels_ = false;     // the watcher may still cancel (not in the drain)
  bool inCall_ = false;      // the statement's thread is in a call that waits on the server
  bool fired_ = false;       // cancelled since Arm
  bool cancelling_ = false;  // SQLCancel is running on canceller_
  bool severed_ = false;     // sever ran since Arm
  bool stop_ = false;
  std::thread canceller_;
  std::thread thread_;  // last: it starts when everything above is ready
};

namespace {

// Arms the watcher for a statement or a login and disarms it on every way out.
class Watched {
 public:
  Watched(Watcher& watcher, SQLHSTMT st, Clock::time_point deadline, Clock::time_point severAt,
          Watcher::Sever sever)
      : watcher_(watcher) {
    watcher_.Arm(st, deadline, severAt, std::move(sever));
  }
  ~Watched() { watcher_.Disarm(); }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  Watcher& watcher_;
};

// One statement as it runs: its handle, its limits, the watcher that cancels it at its
// deadline, and where its informational messages go.
struct Run {
  SQLHSTMT st;
  DiagSource diag;  // the statement's diagnostics, from the driver itself where it can be
  const Limits& limits;
  Watcher& watcher;
  Messages& messages;
  int connectionTimeoutSeconds;
  const OdbcConnection::DeadlineProbe& probe;

  bool Expired() const { return watcher.Expired(); }
  utils::Error TimeLimit() const { return driver::StatementTimeLimit(limits.timeLimit); }

  // Between two calls to the driver: where a test's probe places the deadline, it passes there.
  void BetweenCalls() const {
    if (probe && probe()) watcher.ExpireNow();
  }

  // Makes one call to the driver that waits on the server (`call`), where the watcher may
  // cancel it; nullopt, without the call, once the deadline has passed.
  template <typename Call>
  std::optional<SQLRETURN> Wait(Call&& call) const {
    if (!watcher.Enter()) return std::nullopt;
    const SQLRETURN rc = call();
    watcher.Leave();
    return rc;
  }

  // Takes the informational messages of the statement's last call, within its deadline.
  void TakeMessages(SQLRETURN rc) const { messages.Take(diag, rc, watcher.Deadline()); }

  // The error of the statement's last call to the driver. Once the watcher has cancelled the
  // statement, whatever failed is the time limit's: a cancel that came between two calls closes
  // the cursor, and the next call fails with a function sequence error (HY010) or the like.
  // Otherwise see ClassifyFailure.
  utils::Error Failed(std::string_view fallback) const {
    if (watcher.Fired()) return TimeLimit();
    // The driver's own records first; the driver manager's when the driver has none (an error
    // of the driver manager's own).
    const SQLINTEGER count = DiagCount(diag);
    if (count > kMostRecordsRead) {
      return utils::Error(
          fmt::format("{} (its {} diagnostic records were not read)", fallback, count));
    }
    std::vector<DiagRecord> records = DiagRecords(diag, limits.maxAnswerBytes);
    if (records.empty()) records = DiagRecords(SQL_HANDLE_STMT, st, limits.maxAnswerBytes);
    std::vector<std::string> states;
    for (const DiagRecord& r : records) states.push_back(r.state);
    switch (ClassifyFailure(states, Expired())) {
      case StatementFailure::kTimeLimit:
        return TimeLimit();
      case StatementFailure::kConnectionTimedOut:
        return ConnectionTimedOut(connectionTimeoutSeconds, Diag(records, fallback));
      case StatementFailure::kDiagnostics:
        break;
    }
    return Diag(records, fallback);
  }
};

// Ends a statement that is past its time limit or its answer bound: the driver cancels it
// (which also closes its cursor), the results that the server still sends are read and dropped
// until none is left or `until` has passed, and the handle is freed. Nothing of it starts once
// `until` has passed, and the watcher shuts the connection's socket under a call of it that
// still runs then (FreeTDS's cancel and its freeing of a statement that has not ended wait for
// the server to acknowledge the cancel), so the drain ends at `until` whatever the server does;
// each call is also bounded by the driver's own time-out, set to what is left of the drain.
void Cancel(Stmt& st, Watcher& watcher, Clock::time_point until) {
  watcher.Drain(until);
  if (Clock::now() < until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    SQLSetStmtAttr(st.h, SQL_ATTR_QUERY_TIMEOUT,
                   TimeoutSeconds(std::max(left, std::chrono::milliseconds(1))), 0);
    SQLCancel(st.h);
    while (Clock::now() < until) {
      const SQLRETURN rc = SQLMoreResults(st.h);
      if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc)) break;
    }
  }
  st.Free();
}

bool EndsTheStatement(const utils::Error& err) {
  return driver::IsStatementTimeLimit(err) || driver::IsAnswerTooLarge(err) ||
         IsConnectionTimedOut(err);
}

driver::Time FromTimestamp(const SQL_TIMESTAMP_STRUCT& ts) {
  using namespace std::chrono;
  const year_month_day ymd{year(ts.year), month(ts.month), day(ts.day)};
  return sys_days(ymd) + hours(ts.hour) + minutes(ts.minute) + seconds(ts.second) +
         microseconds(ts.fraction / 1000);
}

SQL_TIMESTAMP_STRUCT ToTimestamp(driver::Time t) {
  using namespace std::chrono;
  const auto d = floor<days>(t);
  const year_month_day ymd(d);
  const hh_mm_ss<microseconds> hms(t - d);
  SQL_TIMESTAMP_STRUCT ts{};
  ts.year = static_cast<SQLSMALLINT>(static_cast<int>(ymd.year()));
  ts.month = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.month()));
  ts.day = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.day()));
  ts.hour = static_cast<SQLUSMALLINT>(hms.hours().count());
  ts.minute = static_cast<SQLUSMALLINT>(hms.minutes().count());
  ts.second = static_cast<SQLUSMALLINT>(hms.seconds().count());
  ts.fraction = static_cast<SQLUINTEGER>(hms.subseconds().count() * 1000);
  return ts;
}

// A long value in pieces: text or bytes, under the answer bound. nullopt for NULL.
utils::Result<std::optional<std::string>> GetLong(const Run& run, SQLUSMALLINT col, bool wide,
                                                  driver::AnswerBudget& budget) {
  LongValue value(wide, budget);
  std::vector<char> buf(8192);
  const SQLSMALLINT ctype = wide ? SQL_C_WCHAR : SQL_C_BINARY;
  const std::size_t avail = wide ? buf.size() - sizeof(SQLWCHAR) : buf.size();
  std::size_t received = 0;  // as the driver hands it over: UTF-16, or bytes
  for (;;) {
    run.BetweenCalls();
    SQLLEN ind = 0;
    const auto called = run.Wait([&] {
      return SQLGetData(run.st, col, ctype, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
    });
    if (!called) return utils::Fail(run.TimeLimit());
    const SQLRETURN rc = *called;
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return utils::Fail(run.Failed("reading a column failed"));
    if (ind == SQL_NULL_DATA) return std::optional<std::string>();
    const bool whole = ind != SQL_NO_TOTAL && static_cast<std::size_t>(ind) <= avail;
    const std::size_t size = whole ? static_cast<std::size_t>(ind) : avail;
    // A value that reaches the size at which the server cuts values may have been cut.
    received += size;
    if (run.limits.cutAt != 0 && received >= run.limits.cutAt) {
      return utils::Fail(driver::AnswerTooLarge(run.limits.maxAnswerBytes));
    }
    if (auto a = value.Append(buf.data(), size); !a) return utils::Fail(a.error());
    if (rc == SQL_SUCCESS || whole) break;
  }
  auto out = value.Finish();
  if (!out) return utils::Fail(out.error());
  return std::optional<std::string>(std::move(*out));
}

template <typename T>
utils::Result<std::optional<T>> GetFixed(const Run& run, SQLUSMALLINT col, SQLSMALLINT ctype) {
  T v{};
  SQLLEN ind = 0;
  run.BetweenCalls();
  const auto called = run.Wait([&] { return SQLGetData(run.st, col, ctype, &v, sizeof v, &ind); });
  if (!called) return utils::Fail(run.TimeLimit());
  const SQLRETURN rc = *called;
  if (!SQL_SUCCEEDED(rc)) return utils::Fail(run.Failed("reading a column failed"));
  if (ind == SQL_NULL_DATA) return std::optional<T>();
  return std::optional<T>(v);
}

utils::Result<driver::Value> GetValue(const Run& run, SQLUSMALLINT col, SQLSMALLINT type,
                                      driver::AnswerBudget& budget) {
  switch (type) {
    case SQL_BIT: {
      auto v = GetFixed<unsigned char>(run, col, SQL_C_BIT);
      if (!v) return utils::Fail(v.error());
      if (!*v) return driver::Value(driver::Null);
      return driver::Value(**v != 0);
    }
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: {
      auto v = GetFixed<SQLBIGINT>(run, col, SQL_C_SBIGINT);
      if (!v) return utils::Fail(v.error());
      if (!*v) return driver::Value(driver::Null);
      return driver::Value(static_cast<std::int64_t>(**v));
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
      auto v = GetFixed<SQLDOUBLE>(run, col, SQL_C_DOUBLE);
      if (!v) return utils::Fail(v.error());
      if (!*v) return driver::Value(driver::Null);
      return driver::Value(static_cast<double>(**v));
    }
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_DATE: {
      auto v = GetFixed<SQL_TIMESTAMP_STRUCT>(run, col, SQL_C_TYPE_TIMESTAMP);
      if (!v) return utils::Fail(v.error());
      if (!*v) return driver::Value(driver::Null);
      return driver::Value(FromTimestamp(**v));
    }
    case SQL_GUID: {
      auto v = GetFixed<SQLGUID>(run, col, SQL_C_GUID);
      if (!v) return utils::Fail(v.error());
      if (!*v) return driver::Value(driver::Null);
      const SQLGUID& g = **v;
      return driver::Value(GuidBytes(g.Data1, g.Data2, g.Data3, g.Data4));
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
      auto v = GetLong(run, col, false, budget);
      if (!v) return utils::Fail(v.error());
      if (!*v) return driver::Value(driver::Null);
      return driver::Value(driver::Bytes((*v)->begin(), (*v)->end()));
    }
    default: {
      // Text of every kind, exact decimals and whatever else the server has.
      auto v = GetLong(run, col, true, budget);
      if (!v) return utils::Fail(v.error());
      if (!*v) return driver::Value(driver::Null);
      std::string text = std::move(**v);
      if (type == kSsTimestampOffset) {
        if (auto t = driver::ParseTimeText(text)) return driver::Value(*t);
      }
      return driver::Value(std::move(text));
    }
  }
}

// Bound values stay in place until the statement has run.
struct Param {
  std::u16string text;
  driver::Bytes bytes;
  SQLBIGINT i = 0;
  SQLDOUBLE d = 0;
  unsigned char bit = 0;
  SQL_TIMESTAMP_STRUCT ts{};
  SQLLEN ind = 0;
};

utils::Status BindParams(SQLHSTMT st, const std::vector<driver::Value>& args,
                         std::vector<Param>& params, std::size_t maxBytes) {
  params.resize(args.size());
  for (std::size_t n = 0; n < args.size(); ++n) {
    const driver::Value& v = args[n];
    Param& p = params[n];
    const auto pos = static_cast<SQLUSMALLINT>(n + 1);
    SQLRETURN rc = SQL_SUCCESS;
    if (std::holds_alternative<std::monostate>(v)) {
      p.ind = SQL_NULL_DATA;
      rc = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                            &p.ind);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      p.bit = *b ? 1 : 0;
      rc = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &p.bit, 0, nullptr);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      p.i = *i;
      rc = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &p.i, 0,
                            nullptr);
    } else if (const auto* d = std::get_if<double>(&v)) {
      p.d = *d;
      rc = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &p.d, 0,
                            nullptr);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      p.text = ToUtf16(*s);
      const SQLULEN chars = p.text.size();
      p.ind = static_cast<SQLLEN>(chars * sizeof(SQLWCHAR));
      rc = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_WCHAR,
                            chars > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, chars == 0 ? 1 : chars,
                            0, p.text.data(), p.ind, &p.ind);
    } else if (const auto* bytes = std::get_if<driver::Bytes>(&v)) {
      p.bytes = *bytes;
      const SQLULEN len = p.bytes.size();
      p.ind = static_cast<SQLLEN>(len);
      rc = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_BINARY,
                            len > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY, len == 0 ? 1 : len, 0,
                            p.bytes.data(), p.ind, &p.ind);
    } else if (const auto* t = std::get_if<driver::Time>(&v)) {
      p.ts = ToTimestamp(*t);
      rc = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 26,
                            6, &p.ts, sizeof p.ts, nullptr);
    }
    if (!SQL_SUCCEEDED(rc)) {
      return utils::Fail(
          utils::Wrapf(fmt::format("binding parameter {}: ", n + 1),
                       Diag(SQL_HANDLE_STMT, st, maxBytes, "the driver refused it")));
    }
  }
  return {};
}

struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<driver::Value>> rows;
  utils::Error err;
};

// Reads every row of the current result under `budget`, while the time limit has not passed. A
// failure ends the reading; the rows before it stay, unless the failure is the bound's or the
// time limit's (then they go).
Table ReadRows(const Run& run, SQLSMALLINT ncols, driver::AnswerBudget& budget) {
  const SQLHSTMT st = run.st;
  std::vector<std::string> names;
  std::vector<SQLSMALLINT> types;
  for (SQLSMALLINT c = 1; c <= ncols; ++c) {
    SQLWCHAR name[512] = {};
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLRETURN rc = SQLDescribeColW(st, c, name, static_cast<SQLSMALLINT>(std::size(name)), &nameLen,
                                   &type, &size, &digits, &nullable);
    if (!SQL_SUCCEEDED(rc)) {
      return Table{{}, {}, run.Failed("describing the columns failed")};
    }
    names.push_back(ToUtf8(reinterpret_cast<const char16_t*>(name)));
    types.push_back(type);
  }
  std::vector<std::vector<driver::Value>> rows;
  auto ended = [&](const utils::Error& e) { return Table{std::move(names), {}, e}; };
  for (;;) {
    run.BetweenCalls();
    const auto called = run.Wait([&] { return SQLFetch(st); });
    if (!called) return ended(run.TimeLimit());
    const SQLRETURN rc = *called;
    run.TakeMessages(rc);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) {
      utils::Error e = run.Failed("reading a row failed");
      if (EndsTheStatement(e)) return ended(e);
      return Table{std::move(names), std::move(rows), std::move(e)};
    }
    if (auto taken = budget.TakeRow(); !taken) return ended(taken.error());
    std::vector<driver::Value> row;
    row.reserve(ncols);
    for (SQLSMALLINT c = 1; c <= ncols; ++c) {
      auto v = GetValue(run, static_cast<SQLUSMALLINT>(c), types[c - 1], budget);
      if (!v && EndsTheStatement(v.error())) return ended(v.error());
      if (!v) {
        utils::Error e =
            utils::Wrapf(fmt::format("reading column \"{}\": ", names[c - 1]), v.error());
        return Table{std::move(names), std::move(rows), std::move(e)};
      }
      // A long value's bytes were counted as they came; here the room it takes.
      if (auto taken = budget.TakeValue(0); !taken) return ended(taken.error());
      row.push_back(std::move(*v));
    }
    rows.push_back(std::move(row));
  }
  return Table{std::move(names), std::move(rows), {}};
}

// The results of a statement that ran (`rc`): up to the first one with columns, whose rows are
// read; then the rest of the batch, so that an error in a later statement is not lost.
utils::Result<driver::Rows> ReadResults(const Run& run, SQLRETURN rc) {
  if (rc == SQL_ERROR || rc == SQL_INVALID_HANDLE || rc == SQL_NEED_DATA) {
    return utils::Fail(run.Failed("the statement failed"));
  }
  std::optional<Table> table;
  for (;;) {
    if (run.Expired()) return utils::Fail(run.TimeLimit());
    SQLSMALLINT ncols = 0;
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(SQLNumResultCols(run.st, &ncols))) ncols = 0;
    if (ncols > 0 && !table) {
      driver::AnswerBudget budget(run.limits.maxAnswerBytes);
      table = ReadRows(run, ncols, budget);
      // Past the bound or the time limit: nothing is kept, and the statement is cancelled.
      if (EndsTheStatement(table->err)) return utils::Fail(table->err);
      if (table->err) break;
    }
    const auto called = run.Wait([&] { return SQLMoreResults(run.st); });
    if (!called) return utils::Fail(run.TimeLimit());
    rc = *called;
    run.TakeMessages(rc);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) {
      utils::Error e = run.Failed("a statement of the batch failed");
      if (!table || EndsTheStatement(e)) return utils::Fail(e);
      table->err = e;  // the rows read stay; the error follows the handler
      break;
    }
  }
  if (!table) return driver::Rows();
  return driver::Rows(std::move(table->names), std::move(table->rows), std::move(table->err));
}

}  // namespace

StatementFailure ClassifyFailure(const std::vector<std::string>& states, bool pastLimit) {
  for (const std::string& state : states) {
    // HYT00: time-out expired (the driver counts whole seconds rounded up, so its time-out
    // never comes before the limit).
    if (state == "HYT00") return StatementFailure::kTimeLimit;
    // HYT01: connection time-out expired, on a request that was not the statement's.
    if (state == "HYT01") return StatementFailure::kConnectionTimedOut;
    // HY008: operation cancelled; 57014: the server cancelled the statement. Before the limit,
    // the cancel is someone else's.
    if ((state == "HY008" || state == "57014") && pastLimit) return StatementFailure::kTimeLimit;
  }
  return StatementFailure::kDiagnostics;
}

utils::Error ConnectionTimedOut(int seconds, utils::Error diagnostics) {
  return utils::Error(std::make_shared<ConnectionTimedOutError>(seconds, std::move(diagnostics)));
}

bool IsConnectionTimedOut(const utils::Error& err) {
  return err.As<ConnectionTimedOutError>() != nullptr;
}

utils::Status LongValue::Keep(std::u16string_view units) {
  const std::string text = ToUtf8(units);
  if (auto taken = budget_.Take(text.size()); !taken) return taken;
  value_ += text;
  return {};
}

utils::Status LongValue::Append(const char* data, std::size_t size) {
  if (!wide_) {
    if (auto taken = budget_.Take(size); !taken) return taken;
    value_.append(data, size);
    return {};
  }
  pending_.append(data, size);
  std::u16string units(pending_.size() / 2, u'\0');
  std::memcpy(units.data(), pending_.data(), units.size() * 2);
  // A high surrogate at the end waits for its pair in the next chunk.
  if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  pending_.erase(0, units.size() * 2);
  return Keep(units);
}

utils::Result<std::string> LongValue::Finish() {
  if (wide_ && pending_.size() >= 2) {
    std::u16string units(pending_.size() / 2, u'\0');
    std::memcpy(units.data(), pending_.data(), units.size() * 2);
    pending_.clear();
    if (auto kept = Keep(units); !kept) return utils::Fail(kept.error());
  }
  return std::move(value_);
}

std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 || (c >> 4) == 0xE || (c >> 3) == 0x1E) {
      len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
      char32_t v = c & ((len == 2) ? 0x1F : (len == 3) ? 0x0F : 0x07);
      bool ok = i + len <= s.size();
      for (std::size_t k = 1; ok && k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc >> 6) != 0x2) ok = false;
        v = (v << 6) | (cc & 0x3F);
      }
      const char32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (ok && v >= minimum && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
      } else {
        len = 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    utils::AppendUtf8(out, cp);
  }
  return out;
}

driver::Bytes GuidBytes(unsigned int d1, unsigned short d2, unsigned short d3,
                        const unsigned char d4[8]) {
  driver::Bytes b;
  b.reserve(16);
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(d1 >> (8 * k)));
  for (int k = 0; k < 2; ++k) b.push_back(static_cast<std::uint8_t>(d2 >> (8 * k)));
  for (int k = 0; k < 2; ++k) b.push_back(static_cast<std::uint8_t>(d3 >> (8 * k)));
  b.insert(b.end(), d4, d4 + 8);
  return b;
}

utils::Result<std::unique_ptr<OdbcConnection>> OdbcConnection::Create() {
  std::unique_ptr<OdbcConnection> c(new OdbcConnection());
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    return utils::Fail("cannot allocate an ODBC environment");
  }
  c->env_ = env;
  if (!SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION,
                                   reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    return utils::Fail(
        Diag(SQL_HANDLE_ENV, env, driver::kDefaultMaxAnswerBytes, "cannot select ODBC version 3"));
  }
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    return utils::Fail(Diag(SQL_HANDLE_ENV, env, driver::kDefaultMaxAnswerBytes,
                            "cannot allocate an ODBC connection"));
  }
  c->dbc_ = dbc;
  c->watcher_ = std::make_unique<Watcher>();
  return c;
}

OdbcConnection::~OdbcConnection() {
  watcher_.reset();  // no statement is armed: Execute disarms before it returns
  if (dbc_ != nullptr) {
    if (connected_) SQLDisconnect(static_cast<SQLHDBC>(dbc_));
    SQLFreeHandle(SQL_HANDLE_DBC, static_cast<SQLHDBC>(dbc_));
  }
  if (env_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, static_cast<SQLHENV>(env_));
  if (socket_ >= 0) close(socket_);
}

utils::Status OdbcConnection::Connect(const std::string& connectionString, int loginTimeoutSeconds,
                                      std::size_t maxMessageBytes, int port) {
  SQLHDBC dbc = static_cast<SQLHDBC>(dbc_);
  const auto timeout = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeoutSeconds));
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, timeout, 0);
  SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, timeout, 0);
  const std::u16string cs = ToUtf16(connectionString);
  SQLSMALLINT outLen = 0;
  const std::set<ino_t> before = SocketInodes();
  SQLRETURN rc = SQL_ERROR;
  bool severed = false;
  {
    // FreeTDS applies the login time-out to the login itself, not to the wait for the server's
    // answer to the pre-login before it: at the time-out, the socket that the login opened is
    // shut under whatever the driver waits for.
    Watched watched(*watcher_, SQL_NULL_HSTMT, Clock::time_point::max(),
                    Clock::now() + std::chrono::seconds(loginTimeoutSeconds), [&before, port] {
                      const int fd = FindServerSocket(before, port);
                      if (fd < 0) return;
                      shutdown(fd, SHUT_RDWR);
                      close(fd);
                    });
    rc = SQLDriverConnectW(dbc, nullptr, const_cast<SQLWCHAR*>(W(cs)),
                           static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, &outLen,
                           SQL_DRIVER_NOPROMPT);
    severed = watcher_->Severed();
  }
  const std::string late =
      fmt::format("the login did not finish within its time-out of {} s", loginTimeoutSeconds);
  if (!SQL_SUCCEEDED(rc)) {
    utils::Error diag = Diag(SQL_HANDLE_DBC, dbc, maxMessageBytes, "login failed");
    if (severed) return utils::Fail(utils::Wrapf(late + ": ", diag));
    return utils::Fail(diag);
  }
  if (severed) {  // logged in just as its socket was shut
    SQLDisconnect(dbc);
    return utils::Fail(late);
  }
  Messages(maxMessageBytes).Take(DiagSource{SQL_HANDLE_DBC, dbc}, rc);
  driverDiag_ = LoadDriverDiag(dbc);
  socket_ = FindServerSocket(before, port);
  connectionTimeoutSeconds_ = loginTimeoutSeconds;
  connected_ = true;
  return {};
}

utils::Status OdbcConnection::Ping(const Limits& limits) {
  auto rows = Execute("SELECT 1", {}, limits);
  if (!rows) return utils::Fail(rows.error());
  if (rows->Err()) return utils::Fail(rows->Err());
  if (rows->RowCount() != 1) return utils::Fail("the server gave no answer to SELECT 1");
  return {};
}

utils::Result<driver::Rows> OdbcConnection::Execute(std::string_view query,
                                                    const std::vector<driver::Value>& args,
                                                    const Limits& limits) {
  if (!connected_) return utils::Fail("not connected");
  const Clock::time_point deadline = Clock::now() + limits.timeLimit;
  SQLHDBC dbc = static_cast<SQLHDBC>(dbc_);
  Stmt st;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st.h))) {
    return utils::Fail(
        Diag(SQL_HANDLE_DBC, dbc, limits.maxAnswerBytes, "cannot allocate a statement"));
  }
  // The driver's own time-out, besides the watcher's cancel at the deadline.
  SQLSetStmtAttr(st.h, SQL_ATTR_QUERY_TIMEOUT, TimeoutSeconds(limits.timeLimit), 0);
  std::vector<Param> params;
  if (auto b = BindParams(st.h, args, params, limits.maxAnswerBytes); !b) {
    return utils::Fail(b.error());
  }
  const std::u16string text = ToUtf16(query);
  Messages messages(limits.maxAnswerBytes);
  utils::Result<driver::Rows> rows = driver::Rows();
  {
    // Whatever of the statement still runs at the deadline plus the drain (a call that reads
    // from a server that ignores the cancel, the drain, freeing the statement, closing the
    // connection) has its socket shut under it.
    const int fd = socket_;
    Watched watched(*watcher_, st.h, deadline, deadline + limits.drainLimit, [fd] {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    });
    const Run run{st.h,     StatementDiag(dbc, st.h, driverDiag_.get()),
                  limits,   *watcher_,
                  messages, connectionTimeoutSeconds_,
                  probe_};
    const auto called = run.Wait([&] {
      return SQLExecDirectW(st.h, const_cast<SQLWCHAR*>(W(text)),
                            static_cast<SQLINTEGER>(text.size()));
    });
    if (called) {
      run.TakeMessages(*called);
      rows = ReadResults(run, *called);
    } else {
      rows = utils::Fail(run.TimeLimit());
    }
    // A statement that the watcher cancelled, wherever the cancel met it, did not finish within
    // its time limit: whatever it read or met goes, and it ends as one past the limit does.
    if (watcher_->Fired()) rows = utils::Fail(run.TimeLimit());
    if (!rows && EndsTheStatement(rows.error())) {
      // The drain runs from the deadline when the time limit ended the statement (so that the
      // whole takes at most the limit and the drain), else from now.
      const auto now = Clock::now();
      const auto from = driver::IsStatementTimeLimit(rows.error()) ? std::min(now, deadline) : now;
      Cancel(st, *watcher_, from + limits.drainLimit);
      Close();
    } else {
      st.Free();
    }
  }
  if (!connected_ && socket_ >= 0) {
    close(socket_);
    socket_ = -1;
  }
  return rows;
}

void OdbcConnection::Close() {
  if (connected_) SQLDisconnect(static_cast<SQLHDBC>(dbc_));
  connected_ = false;
}

}  // namespace mssql
