#include "agent/sqlDrivers/postgres/postgres.h"
#include "agent/utils/logs.h"
#include "agent/utils/redact.h"
#include "base/strings/strings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>

namespace postgres {
namespace {

// Type oids of the server's built-in types.
enum : unsigned int {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kNumeric = 1700,
  kDate = 1082,
  kTimestamp = 1114,
  kTimestampTz = 1184,
};

// How much of a date or time text that does not read an error quotes.
constexpr std::size_t kDateQuoteBytes = 40;

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

utils::Error ConnectionError(PGconn* conn) { return utils::Error(std::string(utils::TrimAsciiSpace(PQerrorMessage(conn)))); }

// "ERROR: relation "x" does not exist (SQLSTATE 42P01)".
utils::Error ResultError(const PGresult* res, PGconn* conn) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (message == nullptr) {
    std::string m = std::string(utils::TrimAsciiSpace(PQresultErrorMessage(res)));
    return m.empty() ? ConnectionError(conn) : utils::Error(m);
  }
  // The server's message is redacted on its own: where it begins or ends with part of a secret
  // (a message cut short), that part is at its ends, not inside the error's text.
  const std::string said = utils::Redact(message);
  std::string text = severity ? fmt::format("{}: {}", severity, said) : said;
  if (code) text += fmt::format(" (SQLSTATE {})", code);
  return utils::Error(text);
}

// The run log's level for a notice of `severity` (its name as the server sends it in English).
utils::LogLevel NoticeLevel(std::string_view severity) {
  if (severity == "NOTICE" || severity == "INFO") return utils::LogLevel::Info;
  if (severity == "LOG" || severity.starts_with("DEBUG")) return utils::LogLevel::Debug;
  return utils::LogLevel::Warning;  // WARNING, and whatever else a notice may carry
}

}  // namespace

// The notices of one connection. The client library hands each notice of the server (and its
// own warnings) to OnNotice, in the thread that is reading the connection.
struct NoticeLog {
  int logged = 0;   // of the login or statement that runs
  int dropped = 0;  // past kMaxNoticesLogged
  int lost = 0;     // that could not be logged (no memory for the line, say)

  // A login or a statement starts.
  void Start() { logged = dropped = lost = 0; }
  // It ended: the notices that were not logged are named.
  void End() {
    if (dropped > 0) {
      utils::MakeLog(fmt::format("PostgreSQL sent {} more notices, not logged", dropped),
                     utils::LogLevel::Warning);
    }
    if (lost > 0) {
      utils::MakeLog(fmt::format("PostgreSQL sent {} notices that could not be logged", lost),
                     utils::LogLevel::Warning);
    }
    Start();
  }
};

namespace {

// "PostgreSQL WARNING: <message> (detail: <detail>; hint: <hint>)", to the run's log.
void LogNotice(const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);  // before 9.6
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
  const char* hint = PQresultErrorField(res, PG_DIAG_MESSAGE_HINT);
  // Each text of the server is redacted on its own (see ResultError).
  std::string text = "PostgreSQL ";
  text += severity != nullptr ? severity : "notice";
  text += ": ";
  text += utils::Redact(message != nullptr ? std::string_view(message)
                                           : utils::TrimAsciiSpace(PQresultErrorMessage(res)));
  if (detail != nullptr || hint != nullptr) {
    text += " (";
    if (detail != nullptr) text += "detail: " + utils::Redact(detail);
    if (detail != nullptr && hint != nullptr) text += "; ";
    if (hint != nullptr) text += "hint: " + utils::Redact(hint);
    text += ")";
  }
  // Cut after it is redacted (CutQuote's filter), and redacted again on its way to the log.
  utils::MakeLog(utils::CutQuote(text), NoticeLevel(severity != nullptr ? severity : ""));
}

// The client library's notice receiver. It is called from C: nothing may leave it by an
// exception, so a notice that cannot be logged is counted instead.
void OnNotice(void* arg, const PGresult* res) noexcept {
  auto* log = static_cast<NoticeLog*>(arg);
  if (log->logged >= kMaxNoticesLogged) {
    ++log->dropped;
    return;
  }
  ++log->logged;
  try {
    LogNotice(res);
  } catch (...) {
    ++log->lost;
  }
}

std::vector<std::string> ColumnNames(const PGresult* res) {
  const int ncols = PQnfields(res);
  std::vector<std::string> columns;
  columns.reserve(ncols);
  for (int c = 0; c < ncols; ++c) columns.emplace_back(PQfname(res, c));
  return columns;
}

// Adds the rows of `res` to `rows`, each counted against `budget` before it is converted. A
// value that does not convert fails with an error naming its column.
utils::Status AddRows(const PGresult* res, driver::AnswerBudget& budget,
                      std::vector<std::vector<driver::Value>>& rows) {
  const int ncols = PQnfields(res);
  const int nrows = PQntuples(res);
  for (int r = 0; r < nrows; ++r) {
    if (auto st = budget.TakeRow(); !st) return st;
    for (int c = 0; c < ncols; ++c) {
      if (auto st = budget.TakeValue(static_cast<std::size_t>(PQgetlength(res, r, c))); !st) {
        return st;
      }
    }
    std::vector<driver::Value> row;
    row.reserve(ncols);
    for (int c = 0; c < ncols; ++c) {
      if (PQgetisnull(res, r, c)) {
        row.emplace_back(driver::Null);
        continue;
      }
      auto value = ConvertText(PQftype(res, c),
                               std::string_view(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      if (!value) {
        return utils::Fail(
            utils::Wrapf(fmt::format("column {} (\"{}\"): ", c, PQfname(res, c)), value.error()));
      }
      row.push_back(std::move(*value));
    }
    rows.push_back(std::move(row));
  }
  return {};
}

// "PostgreSQL answered with a copy-both exchange (PGRES_COPY_BOTH), which the driver does not
// take".
utils::Error NotTaken(ExecStatusType status) {
  std::string_view what = "a result";
  switch (status) {
    case PGRES_COPY_IN:
      what = "a copy-in exchange";
      break;
    case PGRES_COPY_OUT:
      what = "a copy-out exchange";
      break;
    case PGRES_COPY_BOTH:
      what = "a copy-both exchange";
      break;
    case PGRES_PIPELINE_SYNC:
    case PGRES_PIPELINE_ABORTED:
      what = "a pipeline result";
      break;
    default:
      break;
  }
  return utils::Error(
      fmt::format("PostgreSQL answered with {} ({}), which the driver does not take", what,
                  PQresStatus(status)));
}

using Clock = std::chrono::steady_clock;

// Asks the server to stop the statement that is running on `conn` (on a connection of its own,
// as the protocol has it), waiting for that at most until `deadline`. PQcancel waits for the
// server to close the cancel's connection with no limit of its own, so it runs on a thread of
// its own; one still waiting at the deadline is left to end by itself. That thread owns all it
// touches (the cancel's copy of the address and key, its error buffer), never the connection.
void SendCancel(PGconn* conn, Clock::time_point deadline) {
  std::unique_ptr<PGcancel, decltype(&PQfreeCancel)> cancel(PQgetCancel(conn), PQfreeCancel);
  if (cancel == nullptr) return;  // no connection to cancel on
  std::promise<void> sent;
  std::future<void> done = sent.get_future();
  try {
    std::thread([cancel = std::move(cancel), sent = std::move(sent)]() mutable {
      char errbuf[256];
      (void)PQcancel(cancel.get(), errbuf, sizeof errbuf);
      cancel.reset();
      sent.set_value();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to be had: no cancel, and the drain limit still ends the wait
  }
  (void)done.wait_until(deadline);
}

enum class Wait { kReady, kTimedOut, kFailed };

// What the connection's encryption layer holds of what it has read from the socket: bytes that
// it has decrypted but the client library has not taken yet. The library takes them only when
// it is asked to read, and the socket says nothing of them: a wait on the socket alone would
// take a finished answer whose last bytes sit there for a stalled one. (A TLS record holds up
// to 16 KiB, and the library reads into what room its buffer has.)
enum class Held {
  kNothing,  // no encryption, or nothing held
  kSome,     // TLS holds decrypted bytes: read them before waiting
  kUnknown,  // an encryption layer whose holdings cannot be seen (GSS encryption)
};

Held HeldAboveSocket(PGconn* conn) {
  if (PQsslInUse(conn)) {
    // libpq's own waits ask the same of OpenSSL (SSL_pending) before they poll.
    const auto* ssl = static_cast<const SSL*>(PQsslStruct(conn, "OpenSSL"));
    if (ssl == nullptr) return Held::kUnknown;
    return SSL_pending(ssl) > 0 ? Held::kSome : Held::kNothing;
  }
  return PQgssEncInUse(conn) ? Held::kUnknown : Held::kNothing;
}

// How often a wait whose encryption layer's holdings cannot be seen asks the library to read
// what that layer may hold.
constexpr std::chrono::milliseconds kUnseenHoldingsTick{10};

// Waits, at most until `deadline`, for `fd` to be ready for `events`; the events that came (0:
// none in time), or -1 when the wait failed. Woken at least once a minute to look at the
// deadline again, and every kUnseenHoldingsTick when what the encryption layer holds cannot be
// seen (`held` kUnknown).
int AwaitSocket(int fd, short events, Clock::time_point deadline, Held held) {
  const std::chrono::milliseconds cap =
      held == Held::kUnknown ? kUnseenHoldingsTick : std::chrono::milliseconds(60'000);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, cap).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & POLLNVAL) != 0) return -1;
    return p.revents;
  }
}

// On a connection in nonblocking mode: sends what the client library still holds to send and
// reads what the server sends, until `ready()` holds or `deadline` passes (what is left to send
// then goes with the next call). What the library and its encryption layer already hold is read
// before the socket is waited on. kFailed: the connection failed (reading or writing).
template <typename Ready>
Wait Pump(PGconn* conn, Clock::time_point deadline, Ready ready) {
  for (;;) {
    if (Clock::now() >= deadline) return Wait::kTimedOut;
    const int queued = PQflush(conn);
    if (queued < 0) return Wait::kFailed;
    if (ready()) return Wait::kReady;
    const Held held = HeldAboveSocket(conn);
    if (held == Held::kSome) {
      // Each read takes some of it, so this ends; the deadline is checked on each turn.
      if (!PQconsumeInput(conn)) return Wait::kFailed;
      continue;
    }
    const int fd = PQsocket(conn);
    if (fd < 0) return Wait::kFailed;
    const int revents =
        AwaitSocket(fd, static_cast<short>(POLLIN | (queued != 0 ? POLLOUT : 0)), deadline, held);
    if (revents < 0) return Wait::kFailed;
    const bool readable = (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    if ((readable || held == Held::kUnknown) && !PQconsumeInput(conn)) return Wait::kFailed;
  }
}

// How a login at one address ended.
struct LoginEnd {
  utils::Error error;     // why it failed; none: it logged in
  bool timedOut = false;  // it did not finish within its limit
  bool answered = false;  // the server took the startup message and refused the login
};

// Whether the server had taken the startup message when the login was at `status`: from then
// on, a failure is the server's answer (or its end of the connection going away), which ends
// the login instead of giving way to the next address.
bool PastStartup(ConnStatusType status) {
  switch (status) {
    case CONNECTION_AWAITING_RESPONSE:
    case CONNECTION_AUTH_OK:
    case CONNECTION_SETENV:
    case CONNECTION_CHECK_WRITABLE:
    case CONNECTION_CONSUME:
    case CONNECTION_CHECK_TARGET:
    case CONNECTION_CHECK_STANDBY:
      return true;
    default:
      return false;
  }
}

// Takes a connection that PQconnectStartParams began through the login, waiting at most
// `limit` in all.
LoginEnd LogIn(PGconn* conn, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // Before the first PQconnectPoll, as if it had asked to write.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  ConnStatusType polled = PQstatus(conn);  // where the last step started
  for (;;) {
    if (polling == PGRES_POLLING_FAILED || PQstatus(conn) == CONNECTION_BAD) {
      return {ConnectionError(conn), false, PastStartup(polled)};
    }
    if (polling == PGRES_POLLING_OK) return {};
    const bool reading = polling == PGRES_POLLING_READING;
    const Held held = reading ? HeldAboveSocket(conn) : Held::kNothing;
    if (held != Held::kSome) {
      // The socket may change from one step to the next (the next host of a list, a retry
      // without TLS).
      const int fd = PQsocket(conn);
      if (fd < 0) return {ConnectionError(conn), false, false};
      const int revents = AwaitSocket(fd, reading ? POLLIN : POLLOUT, deadline, held);
      if (revents < 0) return {utils::Error("waiting for the server failed"), false, false};
      if (revents == 0 && Clock::now() >= deadline) {
        return {utils::Error(
                    fmt::format("the login did not finish within {}", driver::FormatLimit(limit))),
                true, false};
      }
      if (revents == 0 && held != Held::kUnknown) continue;  // woken to look at the deadline
    }
    polled = PQstatus(conn);
    polling = PQconnectPoll(conn);
  }
}

// Whether the client library reads `host` itself, as it stands: empty (its default), a socket
// folder, or a list of hosts.
bool LibraryReadsHost(const std::string& host) {
  return host.empty() || host.front() == '/' || host.front() == '@' ||
         host.find(',') != std::string::npos;
}

bool IsNumericAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Logs in with `params` (keyword, value), at each address of the host in turn (see
// PostgresDriver::SetResolver), each with `limit`; the notices go to `notices` from the start.
// The connection that logged in goes to `conn`.
utils::Error LogInAtEachAddress(const std::vector<std::pair<std::string, std::string>>& params,
                                const PostgresDriver::Resolver& resolver,
                                std::chrono::milliseconds limit, NoticeLog& notices,
                                PGconn*& conn) {
  std::string host;
  std::string port;
  for (const auto& [k, v] : params) {
    if (k == "host") host = v;
    if (k == "port") port = v;
  }
  // Empty: the host as it stands, in one login.
  std::vector<std::string> addresses;
  if (!LibraryReadsHost(host) && !IsNumericAddress(host)) {
    auto resolved = resolver ? resolver(host) : ResolveHost(host);
    if (!resolved) return resolved.error();
    if (resolved->empty()) {
      return utils::Error(
          fmt::format("could not translate host name \"{}\" to address: no address", host));
    }
    addresses = std::move(*resolved);
  }
  std::string failures;
  for (std::size_t i = 0; i < std::max<std::size_t>(addresses.size(), 1); ++i) {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [k, v] : params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    if (!addresses.empty()) {
      // The address to connect to; the name stays the host, for TLS and for messages.
      keys.push_back("hostaddr");
      values.push_back(addresses[i].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // Step by step, so that the notice receiver is in place before the server can send
    // anything, and every wait of the login is bounded. expand_dbname 0: the database name is a
    // name, never read as connection settings.
    PGconn* attempt = PQconnectStartParams(keys.data(), values.data(), 0);
    if (attempt == nullptr) return utils::Error("out of memory making the connection");
    PQsetNoticeReceiver(attempt, OnNotice, &notices);
    const LoginEnd end = LogIn(attempt, limit);
    if (!end.error) {
      conn = attempt;
      return {};
    }
    PQfinish(attempt);
    // The client library names the address in its own errors; the limit's is ours.
    std::string text = end.error.Text();
    if (end.timedOut && !addresses.empty()) {
      text = fmt::format("connection to server at \"{}\" ({}), port {} failed: {}", host,
                         addresses[i], port, text);
    }
    if (!failures.empty()) failures += '\n';
    failures += text;
    if (end.answered) break;
  }
  return utils::Error(failures);
}

// The results of one statement (or of the check that the server answers), each waited for
// until the statement's deadline. When that passes, the statement is cancelled (TimedOut);
// after a cancel, for the deadline or by Cancel(), what the server still sends is read for at
// most the drain limit. An exchange that did not end that way, whose connection failed, or that
// met an answer the driver does not take (Refuse), is abandoned: the connection cannot carry
// another statement and must be closed.
class Exchange {
 public:
  Exchange(PGconn* conn, std::chrono::milliseconds limit, std::chrono::milliseconds drain)
      : conn_(conn), drain_(drain), deadline_(Clock::now() + limit) {}

  // The next result; nullptr after the last one, or once the exchange is abandoned.
  ResultPtr Next() {
    while (!ended_ && !Abandoned()) {
      const Wait w = Pump(conn_, deadline_, [this] { return PQisBusy(conn_) == 0; });
      if (w == Wait::kTimedOut) {
        OnDeadline();
        continue;
      }
      // A connection that failed: what the server sent before is still reported, as long as
      // the client library has it whole (then PQgetResult does not wait).
      if (w == Wait::kFailed && PQisBusy(conn_) != 0) {
        abandoned_ = ConnectionError(conn_);
        break;
      }
      PGresult* res = PQgetResult(conn_);
      if (res == nullptr) ended_ = true;
      // A failed read, or a connection that the client library found gone (the server, or a
      // pooler or proxy before it, went away: the result is the library's error saying so),
      // carries no further statement.
      if (w == Wait::kFailed || PQstatus(conn_) == CONNECTION_BAD) {
        abandoned_ = ConnectionError(conn_);
      }
      return ResultPtr(res, PQclear);
    }
    return ResultPtr(nullptr, PQclear);
  }

  // Reads and drops the data of a COPY TO STDOUT, up to its end.
  void SkipCopyOut() {
    while (!Abandoned()) {
      int got = 0;
      const Wait w = Pump(conn_, deadline_, [this, &got] {
        char* buf = nullptr;
        got = PQgetCopyData(conn_, &buf, 1);
        if (buf != nullptr) PQfreemem(buf);
        return got != 0;
      });
      if (w == Wait::kReady && got > 0) continue;
      if (w == Wait::kReady) return;  // the end (or its error, which PQgetResult reports)
      if (w == Wait::kTimedOut) {
        OnDeadline();
      } else {
        abandoned_ = ConnectionError(conn_);
      }
    }
  }

  // Asks the server to stop the statement; from now on, the drain limit counts, for sending the
  // cancel and for the drain together.
  void Cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    deadline_ = Clock::now() + drain_;
    SendCancel(conn_, deadline_);
  }

  // Ends the exchange at once on an answer that the driver does not take (the client library
  // would hand it out again and again without waiting): it is abandoned, with an error naming
  // the answer.
  void Refuse(const PGresult* res) {
    if (!abandoned_) abandoned_ = NotTaken(PQresultStatus(res));
  }

  bool TimedOut() const { return timedOut_; }
  bool Abandoned() const { return static_cast<bool>(abandoned_); }
  // Why it was abandoned.
  const utils::Error& AbandonedFor() const { return abandoned_; }

 private:
  // The statement's deadline: cancel. The drain's: give up.
  void OnDeadline() {
    if (!cancelled_) {
      timedOut_ = true;
      Cancel();
      return;
    }
    abandoned_ = utils::Error(fmt::format(
        "a cancelled statement went on past the drain limit of {}", driver::FormatLimit(drain_)));
  }

  PGconn* conn_;
  std::chrono::milliseconds drain_;
  Clock::time_point deadline_;
  bool cancelled_ = false;
  bool timedOut_ = false;
  bool ended_ = false;
  utils::Error abandoned_;
};

// Parameters travel untyped, so that the server infers each type from where it stands (a
// uuid column compared with a text value, for one). Bytes go in binary form.
struct Params {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

utils::Result<Params> EncodeParams(const std::vector<driver::Value>& args) {
  Params p;
  p.texts.resize(args.size());
  p.values.resize(args.size(), nullptr);
  p.lengths.resize(args.size(), 0);
  p.formats.resize(args.size(), 0);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const driver::Value& v = args[i];
    std::string& t = p.texts[i];
    if (std::holds_alternative<std::monostate>(v)) continue;  // NULL
    if (const auto* b = std::get_if<bool>(&v)) {
      t = *b ? "true" : "false";
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      t = std::to_string(*n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      if (std::isnan(*d)) {
        t = "NaN";
      } else if (std::isinf(*d)) {
        t = *d > 0 ? "Infinity" : "-Infinity";
      } else {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
        t.assign(buf, end);
      }
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      if (s->find('\0') != std::string::npos) {
        return utils::Fail(fmt::format("parameter ${}: text holds a NUL byte", i + 1));
      }
      t = *s;
    } else if (const auto* bytes = std::get_if<driver::Bytes>(&v)) {
      t.assign(bytes->begin(), bytes->end());
      p.formats[i] = 1;
    } else if (const auto* tm = std::get_if<driver::Time>(&v)) {
      t = driver::FormatTime(*tm);
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::holds_alternative<std::monostate>(args[i])) continue;
    p.values[i] = p.texts[i].data();
    p.lengths[i] = static_cast<int>(p.texts[i].size());
  }
  return p;
}

// Does the server print dates and times in the ISO form ("2026-03-04 05:06:07"), which the row
// conversion reads? It says so in the DateStyle that it reports at the login and again whenever
// the setting changes (a SET, or a pooler that handed the connection to a server set otherwise).
// The order of day and month that follows ("ISO, DMY") is for reading texts, and every date
// that the driver and the importers send is in the ISO form.
bool IsoDates(PGconn* conn) {
  const char* style = PQparameterStatus(conn, "DateStyle");
  return style != nullptr && std::string_view(style).starts_with("ISO");
}

// Runs `sql`, a statement that answers with no rows (a SET, or the empty statement that checks
// that the server answers), within the statement time limit and the drain; its error, if any.
// Rows, copy data or what else the driver does not take are errors too. `lost`: the connection
// cannot carry another statement.
utils::Error RunWithoutRows(PGconn* conn, const char* sql, std::chrono::milliseconds limit,
                            std::chrono::milliseconds drain, bool& lost) {
  lost = false;
  if (!PQsendQuery(conn, sql)) return ConnectionError(conn);
  utils::Error err;
  Exchange exchange(conn, limit, drain);
  while (ResultPtr res = exchange.Next()) {
    switch (PQresultStatus(res.get())) {
      case PGRES_EMPTY_QUERY:
      case PGRES_COMMAND_OK:
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_TUPLES_OK:
      case PGRES_SINGLE_TUPLE:
        if (!err) err = ResultError(res.get(), conn);
        break;
      default:  // copy data of any kind, or what else the driver does not take
        exchange.Refuse(res.get());
        break;
    }
  }
  if (exchange.TimedOut()) {
    err = driver::StatementTimeLimit(limit);
  } else if (exchange.Abandoned() && !err) {
    err = exchange.AbandonedFor();
  }
  lost = exchange.Abandoned();
  return err;
}

// Makes the server print dates and times in the ISO form, whatever DateStyle the server, the
// database or the role set: connection poolers refuse the startup option that would set it with
// the login, so it is set after the login, within the statement time limit (as the check that
// the server answers is). A pooler carries the setting over to whichever server connection it
// hands the client next. `lost`: the connection cannot carry another statement.
utils::Error SetIsoDates(PGconn* conn, std::chrono::milliseconds limit,
                         std::chrono::milliseconds drain, bool& lost) {
  utils::Error err = RunWithoutRows(conn, "SET DateStyle = 'ISO, MDY'", limit, drain, lost);
  if (err) return utils::Wrapf("setting DateStyle to ISO: ", err);
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ConnectionParams(const PostgresConfig& c) {
  return {
      {"host", c.DatabaseHost},
      {"port", std::to_string(c.DatabasePort)},
      {"dbname", c.DatabaseName},
      {"user", c.Username},
      {"password", c.Password},
      {"sslmode", "prefer"},
      {"connect_timeout", std::to_string(kLoginTimeoutSeconds)},
      {"client_encoding", "UTF8"},
  };
}

utils::Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return utils::Fail(
        fmt::format("could not translate host name \"{}\" to address: {}", host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      addresses.emplace_back(text);
    }
  }
  if (addresses.empty()) {
    return utils::Fail(
        fmt::format("could not translate host name \"{}\" to address: no address", host));
  }
  return addresses;
}

utils::Result<driver::Value> ConvertText(unsigned int oid, std::string_view text) {
  switch (oid) {
    case kBool:
      if (text == "t") return true;
      if (text == "f") return false;
      break;
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && p == text.data() + text.size()) return n;
      break;
    }
    case kFloat4:
    case kFloat8: {
      double d = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec == std::errc() && p == text.data() + text.size()) return d;
      break;
    }
    case kBytea: {
      const std::string z(text);
      size_t len = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(z.c_str()), &len);
      if (raw != nullptr) {
        driver::Bytes out(raw, raw + len);
        PQfreemem(raw);
        return out;
      }
      break;
    }
    case kDate:
    case kTimestamp:
    case kTimestampTz: {
      if (auto t = driver::ParseTimeText(text)) return *t;
      // No instant stands for these: they stay the server's words.
      if (text == "infinity" || text == "-infinity") break;
      const std::string_view what = oid == kDate        ? "date"
                                    : oid == kTimestamp ? "timestamp"
                                                        : "timestamptz";
      return utils::Fail(fmt::format("cannot read the {} \"{}\" (not in the ISO form)", what,
                                     utils::CutQuote(text, kDateQuoteBytes)));
    }
    default:
      break;
  }
  return std::string(text);
}

// A connection, and the log that its notice receiver writes to (which must outlive it).
struct PostgresDriver::Link {
  PGconn* conn = nullptr;
  NoticeLog notices;

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (conn != nullptr) PQfinish(conn);
  }
};

PostgresDriver::PostgresDriver() = default;
PostgresDriver::~PostgresDriver() = default;

utils::Status PostgresDriver::Setup(const driver::Config& config) {
  PostgresConfig next;
  if (auto st = driver::ReadFields(config, {{"DatabaseHost", &next.DatabaseHost},
                                            {"DatabasePort", &next.DatabasePort},
                                            {"DatabaseName", &next.DatabaseName},
                                            {"Username", &next.Username},
                                            {"Password", &next.Password}});
      !st) {
    return st;
  }
  config_ = std::move(next);
  return {};
}

utils::Status PostgresDriver::Connect() {
  auto link = std::make_unique<Link>();
  const utils::Error cause = LogInAtEachAddress(ConnectionParams(config_), resolver_, loginLimit_,
                                                link->notices, link->conn);
  if (cause) {
    link->notices.End();
    link.reset();
    std::printf("database failed to initialise: %s\n", utils::Redact(cause.Text()).c_str());
    std::fflush(stdout);
    return utils::Fail(utils::Wrapf("error connecting to PostgreSQL: ", cause));
  }
  PGconn* conn = link->conn;
  // Statements are sent and read without blocking, so that each wait has its deadline.
  if (PQsetnonblocking(conn, 1) != 0) {
    utils::Error err = ConnectionError(conn);
    link->notices.End();
    return utils::Fail(utils::Wrapf("error connecting to PostgreSQL: ", err));
  }
  // Does the server answer a statement?
  bool lost = false;
  const utils::Error pingErr = RunWithoutRows(conn, "", timeLimit_, drainLimit_, lost);
  link->notices.End();
  if (pingErr) return utils::Fail(utils::Wrapf("error pinging PostgreSQL: ", pingErr));
  if (!IsoDates(conn)) {
    utils::Error err = SetIsoDates(conn, timeLimit_, drainLimit_, lost);
    link->notices.End();
    if (err) return utils::Fail(utils::Wrapf("error connecting to PostgreSQL: ", err));
  }
  std::lock_guard lock(mu_);
  link_ = std::move(link);  // a new connection replaces the old one
  closedFor_.clear();
  return {};
}

void PostgresDriver::Close(const utils::Error& why) {
  closedFor_ = why.Text();
  link_.reset();
}

utils::Status PostgresDriver::Query(std::string_view query, const std::vector<driver::Value>& args,
                                    const driver::RowHandler& handler) {
  // Where the reading of the first result with columns (the rows for the handler) stands.
  enum class Reading { kNotYet, kRows, kDone };
  Reading reading = Reading::kNotYet;
  std::vector<std::string> columns;
  std::vector<std::vector<driver::Value>> held;
  utils::Error queryErr;
  utils::Error rowsErr;
  utils::Error stopped;  // reading stopped: past the answer bound, or a value that does not read
  utils::Error timedOut;
  utils::Error lost;
  {
    std::lock_guard lock(mu_);
    if (link_ == nullptr) {
      if (closedFor_.empty()) return utils::Fail("PostgreSQL driver is not connected");
      return utils::Fail("PostgreSQL driver is not connected: the connection was closed (" +
                         closedFor_ + ")");
    }
    PGconn* const conn = link_->conn;
    // The server, or the pooler in front of it, reported another DateStyle since: set it again.
    if (PQparameterStatus(conn, "DateStyle") != nullptr && !IsoDates(conn)) {
      bool lost = false;
      utils::Error err = SetIsoDates(conn, timeLimit_, drainLimit_, lost);
      link_->notices.End();
      if (lost) Close(err);
      if (err) return utils::Fail(err);
    }
    driver::AnswerBudget budget(maxAnswerBytes_);
    const std::string text(query);
    int sent = 0;
    if (args.empty()) {
      // With no values the text goes as it is, and may hold several statements.
      sent = PQsendQuery(conn, text.c_str());
    } else {
      auto p = EncodeParams(args);
      if (!p) return utils::Fail(p.error());
      sent = PQsendQueryParams(conn, text.c_str(), static_cast<int>(args.size()), nullptr,
                               p->values.data(), p->lengths.data(), p->formats.data(), 0);
    }
    if (!sent) {
      utils::Error err = ConnectionError(conn);
      if (PQstatus(conn) == CONNECTION_BAD) Close(err);  // gone
      return utils::Fail(err);
    }
    // Rows come one at a time, so that what is held never passes the bound (a result without
    // rows, or one read whole when the mode is refused, comes as one TUPLES_OK).
    (void)PQsetSingleRowMode(conn);
    // Every result is read, so the connection is free again when the handler runs; rows of
    // other results are dropped as they come.
    link_->notices.Start();
    Exchange exchange(conn, timeLimit_, drainLimit_);
    while (ResultPtr res = exchange.Next()) {
      PGresult* raw = res.get();
      const ExecStatusType status = PQresultStatus(raw);
      switch (status) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
          if (reading == Reading::kNotYet && !queryErr) {
            reading = Reading::kRows;
            columns = ColumnNames(raw);
          }
          if (reading != Reading::kRows) break;
          if (!stopped && !exchange.TimedOut()) {
            if (auto st = AddRows(raw, budget, held); !st) {
              stopped = st.error();
              held = {};
              // Past the bound the statement is stopped on the server. After a value that does
              // not read, the rest of the answer is read and dropped (within the time limit):
              // no cancel that could come late, to the next statement or, behind a pooler, to
              // another client's.
              if (driver::IsAnswerTooLarge(stopped)) exchange.Cancel();
            }
          }
          if (status == PGRES_TUPLES_OK) reading = Reading::kDone;  // the result's end
          break;
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          break;
        case PGRES_COPY_OUT:
          exchange.SkipCopyOut();
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
        case PGRES_BAD_RESPONSE: {
          // Before the rows: the query failed. While or after reading them: the rows read stay
          // and the error follows the handler.
          utils::Error e = ResultError(raw, conn);
          if (reading == Reading::kNotYet) {
            if (!queryErr) queryErr = e;
          } else if (!rowsErr) {
            rowsErr = e;
          }
          if (reading == Reading::kRows) reading = Reading::kDone;
          break;
        }
        default:  // copy-in, copy-both, or what else the driver does not take: the end
          exchange.Refuse(raw);
          break;
      }
    }
    link_->notices.End();
    if (exchange.TimedOut()) {
      timedOut = driver::StatementTimeLimit(timeLimit_);
      held = {};
    }
    if (exchange.Abandoned()) {
      // The connection cannot carry another statement.
      lost = exchange.AbandonedFor();
      Close(lost);
    }
  }
  if (stopped) return utils::Fail(stopped);
  if (timedOut) return utils::Fail(timedOut);
  if (queryErr) return utils::Fail(queryErr);
  if (lost) return utils::Fail(lost);
  driver::Rows rows(std::move(columns), std::move(held), rowsErr);
  if (handler) {
    if (auto st = handler(rows); !st) return st;
  }
  if (rows.Err()) return utils::Fail(rows.Err());
  return {};
}

}  // namespace postgres
