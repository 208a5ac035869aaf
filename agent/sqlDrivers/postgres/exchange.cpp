// The exchange with the server on an open connection: the waits on its socket (reading first
// what the TLS layer already holds), the results of one statement within its time limit, the
// cancel and the drain after it, the notices that the server sends beside its answers, and the
// statements without rows that the driver sends itself.
#include "agent/sqlDrivers/postgres/exchange.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>

#include "agent/utils/logs.h"
#include "agent/utils/redact.h"
#include "base/strings/strings.h"

namespace postgres {

utils::Error ConnectionError(PGconn* conn) {
  return utils::Error(std::string(utils::TrimAsciiSpace(PQerrorMessage(conn))));
}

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

void NoticeLog::End() {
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

namespace {

// The run log's level for a notice of `severity` (its name as the server sends it in English).
utils::LogLevel NoticeLevel(std::string_view severity) {
  if (severity == "NOTICE" || severity == "INFO") return utils::LogLevel::Info;
  if (severity == "LOG" || severity.starts_with("DEBUG")) return utils::LogLevel::Debug;
  return utils::LogLevel::Warning;  // WARNING, and whatever else a notice may carry
}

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

// How often a wait whose encryption layer's holdings cannot be seen asks the library to read
// what that layer may hold.
constexpr std::chrono::milliseconds kUnseenHoldingsTick{10};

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

}  // namespace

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

Held HeldAboveSocket(PGconn* conn) {
  if (PQsslInUse(conn)) {
    // libpq's own waits ask the same of OpenSSL (SSL_pending) before they poll.
    const auto* ssl = static_cast<const SSL*>(PQsslStruct(conn, "OpenSSL"));
    if (ssl == nullptr) return Held::kUnknown;
    return SSL_pending(ssl) > 0 ? Held::kSome : Held::kNothing;
  }
  return PQgssEncInUse(conn) ? Held::kUnknown : Held::kNothing;
}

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

ResultPtr Exchange::Next() {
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

void Exchange::SkipCopyOut() {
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

void Exchange::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  deadline_ = Clock::now() + drain_;
  SendCancel(conn_, deadline_);
}

void Exchange::Refuse(const PGresult* res) { Refuse(NotTaken(PQresultStatus(res))); }

void Exchange::Refuse(utils::Error why) {
  if (!abandoned_) abandoned_ = std::move(why);
}

void Exchange::OnDeadline() {
  if (!cancelled_) {
    timedOut_ = true;
    Cancel();
    return;
  }
  abandoned_ = utils::Error(fmt::format("a cancelled statement went on past the drain limit of {}",
                                        driver::FormatLimit(drain_)));
}

bool IsoDates(PGconn* conn) {
  const char* style = PQparameterStatus(conn, "DateStyle");
  return style != nullptr && std::string_view(style).starts_with("ISO");
}

utils::Error RunWithoutRows(PGconn* conn, const char* sql, const Limits& limits, bool& lost) {
  lost = false;
  if (!PQsendQuery(conn, sql)) return ConnectionError(conn);
  // A row is handed out as it arrives, never gathered with the rest of its result.
  (void)PQsetSingleRowMode(conn);
  utils::Error err;
  Exchange exchange(conn, limits);
  while (ResultPtr res = exchange.Next()) {
    switch (PQresultStatus(res.get())) {
      case PGRES_EMPTY_QUERY:
      case PGRES_COMMAND_OK:
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        if (!err) err = ResultError(res.get(), conn);
        break;
      case PGRES_TUPLES_OK:
      case PGRES_SINGLE_TUPLE:
        // Nothing is cancelled: the rows are not read on, and the connection goes.
        exchange.Refuse(
            utils::Error("PostgreSQL answered with rows, where the statement has none"));
        break;
      default:  // copy data of any kind, or what else the driver does not take
        exchange.Refuse(res.get());
        break;
    }
  }
  if (exchange.TimedOut()) {
    err = driver::StatementTimeLimit(limits.limit);
  } else if (exchange.Abandoned() && !err) {
    err = exchange.AbandonedFor();
  }
  lost = exchange.Abandoned();
  return err;
}

utils::Error SetIsoDates(PGconn* conn, const Limits& limits, bool& lost) {
  utils::Error err = RunWithoutRows(conn, "SET DateStyle = 'ISO, MDY'", limits, lost);
  if (err) return utils::Wrapf("setting DateStyle to ISO: ", err);
  return {};
}

}  // namespace postgres
