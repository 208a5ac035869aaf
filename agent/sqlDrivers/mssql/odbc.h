// A small ODBC client: one connection, statements run whole with bound values, results read
// by column type. The SQL Server driver uses it with FreeTDS; it speaks to any ODBC driver.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sqlDrivers/driver/driver.h"

namespace mssql {

class Watcher;
struct DriverDiag;

// UTF-8 and the UTF-16 of ODBC's wide calls. Bytes that are not UTF-8 and lone surrogates
// become U+FFFD.
std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

// The 16 bytes of a uniqueidentifier in the order the server sends them: the first three
// groups least significant byte first, then the last eight bytes as they stand.
driver::Bytes GuidBytes(unsigned int data1, unsigned short data2, unsigned short data3,
                        const unsigned char data4[8]);

// A long value read in chunks, held under the answer bound. Text arrives as UTF-16 and is kept
// as UTF-8 (a surrogate pair split between two chunks is joined; an odd last byte is dropped);
// bytes are kept as they come. Each chunk is counted against `budget` as it is kept, so a chunk
// that would take the result past the bound is refused with the bound's error and the value
// holds no more than the bound allowed.
class LongValue {
 public:
  LongValue(bool wide, driver::AnswerBudget& budget) : wide_(wide), budget_(budget) {}
  utils::Status Append(const char* data, std::size_t size);
  // The value: UTF-8 text, or the bytes.
  utils::Result<std::string> Finish();

 private:
  utils::Status Keep(std::u16string_view units);

  bool wide_;
  driver::AnswerBudget& budget_;
  std::string value_;
  std::string pending_;  // UTF-16 bytes not converted yet
};

// What the SQLSTATEs of a statement's failed call make of it: the time limit's error when the
// driver reports its time-out (HYT00), or a cancel (HY008, or the server's 57014) once the
// watcher cancelled or the limit passed (`pastLimit`); a connection time-out (HYT01: a request
// of the connection that was not the statement's passed the connection's time-out); else the
// driver's diagnostics as they are.
enum class StatementFailure { kDiagnostics, kTimeLimit, kConnectionTimedOut };
StatementFailure ClassifyFailure(const std::vector<std::string>& states, bool pastLimit);

// "the connection to the database timed out (time-out of <seconds> s): <diagnostics>". A
// statement that fails with it ends as one past its time limit does: cancelled, drained, and its
// connection closed.
utils::Error ConnectionTimedOut(int seconds, utils::Error diagnostics);
bool IsConnectionTimedOut(const utils::Error& err);

// What bounds one statement: the answer bound, its time limit, and how long the driver may read
// what the server still sends after a cancel.
struct Limits {
  std::size_t maxAnswerBytes = driver::kDefaultMaxAnswerBytes;
  std::chrono::milliseconds timeLimit = driver::kDefaultStatementTimeLimit;
  std::chrono::milliseconds drainLimit = driver::kDefaultDrainLimit;
  // The size at which the server cuts a long value (SQL Server's TEXTSIZE), 0 for none: a value
  // that reaches it, counted as the driver hands it over (UTF-16 for text, bytes), may have been
  // cut, and fails with the answer bound's error.
  std::size_t cutAt = 0;
};

class OdbcConnection {
 public:
  // Allocates the client's handles; fails only when the ODBC library itself does.
  static utils::Result<std::unique_ptr<OdbcConnection>> Create();
  ~OdbcConnection();
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // Logs in, giving up after `loginTimeoutSeconds` (also the bound of the connection's other
  // requests to the server that are not statements: one that passes it, HYT01, fails the
  // statement with "the connection to the database timed out (time-out of N s): ..." and closes
  // the connection).
  //
  // Informational diagnostics of the login and of statements (SQL_SUCCESS_WITH_INFO: the
  // server's messages and warnings, the driver's notes) go to the agent's log (utils::MakeLog,
  // which redacts them): a SQLSTATE of class "01" as a warning (but SQL Server's informational
  // messages, 01000 from "[SQL Server]", as information), others as information, at most
  // 20 per statement, the others counted ("N more messages from the database were not logged");
  // a statement's are read from the ODBC driver itself, only those that are logged, and none
  // once its deadline has passed or of a call that left more than 4,000. Nothing is written to a
  // stream.
  //
  // Every diagnostic message is read whole before it is redacted and cut to a quote's length
  // (utils::CutQuote), within an answer bound: `maxMessageBytes` for the login's, the
  // statement's `limits.maxAnswerBytes` for a statement's. One larger than that, or than one
  // diagnostic record carries, is not read: its record says so in its place.
  //
  // The login ends within `loginTimeoutSeconds` whatever the server does: the driver's own
  // time-out does not hold while it waits for the server's first answer (FreeTDS's pre-login),
  // so at the time-out the socket that the login opened (a TCP socket to `port`, any port when
  // 0) is shut under it, and the login fails with "the login did not finish within its time-out
  // of N s: ...".
  utils::Status Connect(const std::string& connectionString, int loginTimeoutSeconds,
                        std::size_t maxMessageBytes = driver::kDefaultMaxAnswerBytes, int port = 0);

  // Runs a statement that must answer (SELECT 1) and reads its row, under `limits`.
  utils::Status Ping(const Limits& limits);

  // Runs `query` with `args` bound to its "?" placeholders. Results without columns (SET,
  // informational messages, row counts) are skipped; the rows of the first result with
  // columns are read whole, under `limits.maxAnswerBytes` (see driver::AnswerBudget). An error
  // before that result, or rows past the bound, fail the call; an error met while reading its
  // rows or in a later statement of the batch becomes the rows' `Err`.
  //
  // The statement and the reading of its results take at most `limits.timeLimit`, whatever
  // call to the driver is running: at the deadline a watcher thread cancels the statement
  // (SQLCancel from another thread), which ends the running call. The driver is also given the
  // limit as the statement's query time-out (whole seconds, rounded up), and rows and results
  // are read only while it has not passed. Past it the call fails with
  // driver::StatementTimeLimit, whether the watcher cancelled, the driver reported a time-out
  // (or a cancel once the limit had passed) or the limit passed between two calls. Once the
  // watcher has cancelled, the statement fails with it whatever the driver then says (a cancel
  // between two calls closes the cursor, and the next call fails with HY010), and no row of it
  // is kept.
  //
  // A statement past its time limit or its answer bound is cancelled; what the server still
  // sends is read until `limits.drainLimit` after the deadline (after the bound was met); then
  // the statement is freed and the connection closed: Connected() is false from then on, and a
  // later call fails. Whatever of the statement still runs at the deadline plus the drain (a
  // call that reads from a server that ignores the cancel and keeps sending, the drain, freeing
  // the statement, closing the connection) has the connection's socket shut under it (see
  // Connect: the socket is the one that the login opened), so the statement ends then whatever
  // the server does; only a connection whose socket was not found (FreeTDS opens one, a driver
  // on a local socket none) is left to the cancel alone.
  //
  // The watcher cancels only while a call that waits on the server runs (executing, fetching,
  // reading a value, moving to the next result), never during one that reads diagnostics or
  // changes or frees the statement; a deadline that passes between two calls is met there, and
  // no further call is made.
  utils::Result<driver::Rows> Execute(std::string_view query,
                                      const std::vector<driver::Value>& args,
                                      const Limits& limits = {});

  bool Connected() const { return connected_; }

  // For tests: asked between two calls of a statement's row loop to the driver (before each
  // SQLFetch and SQLGetData); where it answers true, the deadline falls there: the watcher
  // cancels the statement at once, as it does when the deadline passes between two calls.
  using DeadlineProbe = std::function<bool()>;
  void SetDeadlineProbe(DeadlineProbe probe) { probe_ = std::move(probe); }

 private:
  OdbcConnection() = default;
  // Closes the connection; the handles stay for the destructor.
  void Close();

  void* env_ = nullptr;
  void* dbc_ = nullptr;
  int socket_ = -1;  // a copy of the connection's socket, to shut it under a call (or -1)
  bool connected_ = false;
  int connectionTimeoutSeconds_ = 0;
  DeadlineProbe probe_;
  std::unique_ptr<Watcher> watcher_;        // one thread per connection, from Create on
  std::unique_ptr<DriverDiag> driverDiag_;  // the driver's own diagnostic functions, or none
};

}  // namespace mssql
