// What the PostgreSQL driver's files share: the connection with the log of its notices, the
// waits on its socket, the exchange of one statement with the server, and the statements that
// the driver itself sends (the check that the server answers, the DateStyle setting).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <libpq-fe.h>

#include "agent/sqlDrivers/postgres/postgres.h"
#include "base/error/error.h"

namespace postgres {

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;
using Clock = std::chrono::steady_clock;

// The client library's error on `conn`, trimmed.
utils::Error ConnectionError(PGconn* conn);

// "ERROR: relation "x" does not exist (SQLSTATE 42P01)".
utils::Error ResultError(const PGresult* res, PGconn* conn);

// The notices of one connection. The client library hands each notice of the server (and its
// own warnings) to OnNotice, in the thread that is reading the connection.
struct NoticeLog {
  int logged = 0;   // of the login or statement that runs
  int dropped = 0;  // past kMaxNoticesLogged
  int lost = 0;     // that could not be logged (no memory for the line, say)

  // A login or a statement starts.
  void Start() { logged = dropped = lost = 0; }
  // It ended: the notices that were not logged are named.
  void End();
};

// The client library's notice receiver (`arg`: the connection's NoticeLog). It is called from
// C: nothing may leave it by an exception, so a notice that cannot be logged is counted instead.
void OnNotice(void* arg, const PGresult* res) noexcept;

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

Held HeldAboveSocket(PGconn* conn);

// Waits, at most until `deadline`, for `fd` to be ready for `events`; the events that came (0:
// none in time), or -1 when the wait failed. Woken at least once a minute to look at the
// deadline again, and every kUnseenHoldingsTick when what the encryption layer holds cannot be
// seen (`held` kUnknown).
int AwaitSocket(int fd, short events, Clock::time_point deadline, Held held);

// The time limits of one statement, with the statements that the driver sends for it (the check
// that the server answers, the DateStyle setting): they share its deadline. After a cancel, what
// the server still sends is read for at most the drain limit.
struct Limits {
  std::chrono::milliseconds limit;  // the time limit, as its error names it
  std::chrono::milliseconds drain;
  Clock::time_point deadline;

  // A statement that starts now.
  static Limits From(std::chrono::milliseconds limit, std::chrono::milliseconds drain) {
    return {limit, drain, Clock::now() + limit};
  }
};

// The results of one statement (or of the check that the server answers), each waited for
// until the statement's deadline. When that passes, the statement is cancelled (TimedOut);
// after a cancel, for the deadline or by Cancel(), what the server still sends is read for at
// most the drain limit. An exchange that did not end that way, whose connection failed, or that
// met an answer the driver does not take (Refuse), is abandoned: the connection cannot carry
// another statement and must be closed.
class Exchange {
 public:
  Exchange(PGconn* conn, const Limits& limits)
      : conn_(conn), drain_(limits.drain), deadline_(limits.deadline) {}

  // The next result; nullptr after the last one, or once the exchange is abandoned.
  ResultPtr Next();

  // Reads and drops the data of a COPY TO STDOUT, up to its end.
  void SkipCopyOut();

  // Asks the server to stop the statement; from now on, the drain limit counts, for sending the
  // cancel and for the drain together.
  void Cancel();

  // Ends the exchange at once on an answer that the driver does not take (the client library
  // would hand it out again and again without waiting): it is abandoned, with an error naming
  // the answer.
  void Refuse(const PGresult* res);
  // Likewise, with `why` as the error.
  void Refuse(utils::Error why);

  bool TimedOut() const { return timedOut_; }
  bool Abandoned() const { return static_cast<bool>(abandoned_); }
  // Why it was abandoned.
  const utils::Error& AbandonedFor() const { return abandoned_; }

 private:
  // The statement's deadline: cancel. The drain's: give up.
  void OnDeadline();

  PGconn* conn_;
  std::chrono::milliseconds drain_;
  Clock::time_point deadline_;
  bool cancelled_ = false;
  bool timedOut_ = false;
  bool ended_ = false;
  utils::Error abandoned_;
};

// Does the server print dates and times in the ISO form ("2026-03-04 05:06:07"), which the row
// conversion reads? It says so in the DateStyle that it reports at the login and again whenever
// the setting changes (a SET, or a pooler that handed the connection to a server set otherwise).
// The order of day and month that follows ("ISO, DMY") is for reading texts, and every date
// that the driver and the importers send is in the ISO form.
bool IsoDates(PGconn* conn);

// Runs `sql`, a statement that answers with no rows (a SET, or the empty statement that checks
// that the server answers), within `limits`, as any statement; its error, if any. Rows end it as
// soon as they arrive (they come one at a time, so none is held), as copy data and what else
// the driver does not take do: the exchange is abandoned with an error naming them. `lost`: the
// connection cannot carry another statement.
utils::Error RunWithoutRows(PGconn* conn, const char* sql, const Limits& limits, bool& lost);

// Makes the server print dates and times in the ISO form, whatever DateStyle the server, the
// database or the role set: connection poolers refuse the startup option that would set it with
// the login, so it is set after the login, within `limits` (RunWithoutRows). A pooler carries the
// setting over to whichever server connection it hands the client next. `lost`: the connection
// cannot carry another statement.
utils::Error SetIsoDates(PGconn* conn, const Limits& limits, bool& lost);

}  // namespace postgres
