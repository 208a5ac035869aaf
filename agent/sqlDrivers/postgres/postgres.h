// The PostgreSQL driver, on libpq.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/sqlDrivers/driver/driver.h"

namespace postgres {

struct PostgresConfig {
  std::string DatabaseHost;
  int DatabasePort = 0;
  std::string DatabaseName;
  std::string Username;
  std::string Password;
};

// Connecting gives up on an address after this many seconds, so that an unreachable server ends
// the run instead of hanging it: the login at each host of the list and at each address that a
// host name gives (the connection, TLS and the password exchange) has this long, as the client
// library's connect_timeout counts it, and the next one is tried; the whole login has at most
// this long times the number of addresses. The check that the server answers, and every query, have
// the driver's time limit (SetTimeLimit).
inline constexpr int kLoginTimeoutSeconds = 30;

// The most notices (NoticeResponse: notices and warnings that the server sends beside its
// answers) that the driver logs for one login or one statement; the rest are counted, and named
// in one line when it ends.
inline constexpr int kMaxNoticesLogged = 20;

// The keyword/value pairs handed to the client library. Values are never pasted into a
// connection string, so a password with blanks, quotes or ";" is carried as it is. Traffic is
// encrypted whenever the server offers TLS ("sslmode" "prefer"). No startup option goes with
// them: connection poolers (pgbouncer) refuse the login that carries one. The DateStyle that the
// row conversion reads is set after the login instead (see PostgresDriver).
std::vector<std::pair<std::string, std::string>> ConnectionParams(const PostgresConfig& config);

// The addresses of the host name `host`, in the order the system's resolver gives them, as
// numeric text ("127.0.0.1", "::1"), as the client library would look them up; the error
// "could not translate host name "<host>" to address: <why>" when there are none.
utils::Result<std::vector<std::string>> ResolveHost(const std::string& host);

// One column value as the server sends it in text form, read by the column's type: bool;
// smallint, integer, bigint and oid as int64; real and double precision as double; numeric as
// its decimal text; bytea as bytes; timestamp as its clock reading, timestamptz as the
// instant, date as its midnight, each from the ISO form ("2026-03-04 05:06:07+00"); everything
// else (text, uuid, json, time, interval, arrays...) as text. A date or time that does not read,
// or whose year is past what a driver::Time holds (the server's go to 294276, a Time's to
// 294247), is an error that quotes the text's first bytes (redacted, then cut), never a text
// value; only "infinity" and "-infinity", which no instant stands for, stay text. Any other value
// that does not read as its type stays text.
utils::Result<driver::Value> ConvertText(unsigned int typeOid, std::string_view text);

// Dates and times arrive in the ISO form whatever DateStyle the server, the database or the role
// set: Connect sets DateStyle to "ISO, MDY" for the session at every login, whatever the server
// reports (within the time limit, with the check that the server answers), so that a reload of
// the server's configuration cannot change it; and Query sets it again before its statement when
// the server has reported another since (a statement that changed it, or a pooler that switched
// server connections without carrying the setting over). A date or time that still does
// not read fails the statement with an error naming its column (ConvertText); the handler gets
// none of its rows, and the rest of the answer is read and dropped within the time limit.
//
// Notices and warnings that the server sends (at login or during a statement) go to the run's log
// (utils::MakeLog, through the run's redactor), never to a stream of the client library's: each
// as the line "PostgreSQL <severity>: <message>" (with its detail and hint when it has them, cut
// to utils::kQuoteLimit), at the level that follows its severity: WARNING (and the severities of
// errors, should a notice carry one) as a warning; NOTICE and INFO as info; LOG and DEBUG as
// debug.
class PostgresDriver final : public driver::SQLDriver {
 public:
  PostgresDriver();
  ~PostgresDriver() override;
  PostgresDriver(const PostgresDriver&) = delete;
  PostgresDriver& operator=(const PostgresDriver&) = delete;

  utils::Status Connect() override;
  utils::Status Query(std::string_view query, const std::vector<driver::Value>& args,
                      const driver::RowHandler& handler) override;
  utils::Status Setup(const driver::Config& config) override;

  const PostgresConfig& Config() const { return config_; }

  // The most bytes that the rows of one result may hold (see driver::kDefaultMaxAnswerBytes);
  // a driver starts with driver::DefaultMaxAnswerBytes(). The rows come from the server one at
  // a time and are counted as they come (the bytes of each value as the server sends it); past
  // the bound the statement is cancelled and the query fails with the bound's error.
  void SetMaxAnswerBytes(std::size_t bound) { maxAnswerBytes_ = bound; }

  // The time limits (see driver::kDefaultStatementTimeLimit); a driver starts with
  // driver::DefaultStatementTimeLimit() and driver::DefaultDrainLimit(). A statement, or the
  // check at Connect that the server answers, that has not ended within the time limit is
  // cancelled and fails with driver::StatementTimeLimit. After a cancel (for the time limit or
  // the answer bound) what the server still sends is read and dropped for at most the drain
  // limit: when the statement has ended by then the connection stays usable, otherwise it is
  // closed and every later Query fails, saying why, until Connect opens a new one. An answer
  // that the driver does not take (a copy-in or copy-both exchange, or any other kind of result it
  // does not handle) ends the statement, or the check, at once with an error naming it, and the
  // connection is closed the same way. The statements that the driver sends itself (the check
  // that the server answers, the DateStyle setting) share the time limit of the Connect or Query
  // that sends them, and answer with no rows: rows end them as soon as they arrive, none held,
  // and the connection is closed the same way.
  void SetTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
  void SetDrainLimit(std::chrono::milliseconds limit) { drainLimit_ = limit; }

  // How long the login at one address may take (kLoginTimeoutSeconds unless set).
  void SetLoginLimit(std::chrono::milliseconds limit) { loginLimit_ = limit; }

  // Where the addresses of a host name come from (ResolveHost unless set; a test sets its own).
  // The host may be a comma list of hosts ("db1.example,db2.example"), tried in turn, each at
  // the port, or at its own when the port is a list of as many (as the client library pairs
  // them). A host that is an address, a socket folder ("/..." or "@...") or empty is handed to
  // the client library as it stands. A host name is looked up, and each of its addresses is
  // tried in turn, with the host name kept for TLS and for messages; a name that does not
  // resolve gives way to the next host. An address that refuses the connection or stays silent
  // past the login limit gives way to the next; a server that answers and refuses the login (a
  // wrong password) ends it, as the client library's own login does. When none logs in, the
  // error names each host's failure, one a line, an address with its host name, as the client
  // library does ("connection to server at "db.example" (::1), port 5432 failed: ...").
  using Resolver = std::function<utils::Result<std::vector<std::string>>(const std::string& host)>;
  void SetResolver(Resolver resolver) { resolver_ = std::move(resolver); }

 private:
  PostgresConfig config_;
  std::size_t maxAnswerBytes_ = driver::DefaultMaxAnswerBytes();
  std::chrono::milliseconds timeLimit_ = driver::DefaultStatementTimeLimit();
  std::chrono::milliseconds drainLimit_ = driver::DefaultDrainLimit();
  std::chrono::milliseconds loginLimit_ = std::chrono::seconds(kLoginTimeoutSeconds);
  Resolver resolver_;
  std::mutex mu_;  // one statement at a time on the connection
  // Closes the connection, which cannot carry another statement; later queries say `why`.
  // Under mu_.
  void Close(const utils::Error& why);
  // The open connection (and what goes with it), or nullptr.
  struct Link;
  std::unique_ptr<Link> link_;
  // Why the connection was closed under the driver (empty: it was not).
  std::string closedFor_;
};

}  // namespace postgres
