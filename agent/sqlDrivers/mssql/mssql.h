// The SQL Server driver, on ODBC with the FreeTDS driver.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/sqlDrivers/driver/driver.h"

namespace mssql {

class OdbcConnection;

struct MSSQLConfig {
  std::string DatabaseInstance;  // named instance, empty for the default one
  std::string DatabaseHost;      // empty for this machine
  int DatabasePort = 0;          // 0 for none
  std::string DatabaseName;      // may be empty
  bool UseWindowsAuth = false;   // log in with the account the agent runs under
  std::string Username;
  std::string Password;
};

// Logging in gives up after this many seconds, so that an unreachable server, or one that
// accepts the connection and never answers, ends the run instead of hanging it; the connection's
// other requests that are not statements have the same bound. Statements have the driver's time
// limit (SetTimeLimit).
inline constexpr int kLoginTimeoutSeconds = 30;

// The port of SQL Server's default instance.
inline constexpr int kDefaultPort = 1433;

// The ODBC driver name under which FreeTDS is registered (odbcinst.ini).
inline constexpr std::string_view kOdbcDriverName = "FreeTDS";

// A value for an ODBC connection string in the standard form: in braces, with every "}"
// doubled, so that ";", "=", blanks and braces in it are carried as they are.
std::string OdbcValue(std::string_view value);

// A value from the configuration for FreeTDS's connection string. FreeTDS 1.3 reads a braced
// value up to the first "};" and keeps "}}" as it stands, so the value goes in braces as it is
// and must be followed by ";"; a value that holds "};" cannot be carried and is refused.
utils::Result<std::string> FreeTdsValue(std::string_view field, std::string_view value);

// The ODBC connection string for the configuration. The server is the host ("localhost" when
// empty), followed by "\" and the instance when there is one; the port goes along when it is
// not 0 and the database when it is not empty; then either the Windows login
// (Trusted_Connection) or the user id and password. Text travels as UTF-8, and the traffic is
// encrypted whenever the server offers it (without failing on servers that do not). Values
// from the configuration are braced; the words of our own are plain, as FreeTDS reads its
// options unbraced.
utils::Result<std::string> ConnectionString(const MSSQLConfig& config);

class MSSQLDriver final : public driver::SQLDriver {
 public:
  using ConnectionStringMaker = std::function<utils::Result<std::string>(const MSSQLConfig&)>;

  // Connects to SQL Server through FreeTDS.
  MSSQLDriver();
  // Connects with another connection string, for another ODBC driver (tests run this driver
  // against PostgreSQL's ODBC driver); `sqlServer` says whether it still reaches SQL Server (the
  // driver then sets the connection's TEXTSIZE, see SetMaxAnswerBytes).
  explicit MSSQLDriver(ConnectionStringMaker makeConnectionString, bool sqlServer = false);
  ~MSSQLDriver() override;
  MSSQLDriver(const MSSQLDriver&) = delete;
  MSSQLDriver& operator=(const MSSQLDriver&) = delete;

  utils::Status Connect() override;
  // Placeholders are "?". A statement past the time limit or the answer bound leaves the driver
  // without a connection (see SetTimeLimit); the next Query opens a new one with the current
  // configuration, as Connect does, and fails with Connect's error when that cannot be done.
  utils::Status Query(std::string_view query, const std::vector<driver::Value>& args,
                      const driver::RowHandler& handler) override;
  utils::Status Setup(const driver::Config& config) override;

  const MSSQLConfig& Config() const { return config_; }

  // The most bytes that the rows of one result may hold (see driver::kDefaultMaxAnswerBytes);
  // a driver starts with driver::DefaultMaxAnswerBytes(). Long values are read in chunks that
  // stop at the bound (the bytes of each value as it is kept: UTF-8 text, bytes); past it the
  // query fails with the bound's error. The ODBC driver receives a row whole before the first of
  // its values is read, so on SQL Server the connection's TEXTSIZE is set too (SET TEXTSIZE
  // before the next statement, to the bound and two bytes): the server cuts a long value (text,
  // ntext, image and the (max) types) there, so the driver never holds more of one value than
  // that. A value that reaches it as the driver hands it over (two bytes a character for text,
  // as UTF-16) may have been cut, and fails with the bound's error: so on SQL Server a long text
  // value may hold at most half the bound in characters.
  void SetMaxAnswerBytes(std::size_t bound) { maxAnswerBytes_ = bound; }

  // How long a statement (and the check at connect time that the server answers) may take,
  // reading its rows included; a driver starts with driver::DefaultStatementTimeLimit(). It
  // holds whatever call to the ODBC driver is running: at the deadline a watcher thread of the
  // connection cancels the statement. The ODBC driver is also given it as the statement's query
  // time-out, in whole seconds rounded up, and rows are fetched only while it has not passed.
  // Past it the query fails with driver::StatementTimeLimit.
  void SetTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }

  // After a cancel, for the time limit or the answer bound, what the server still sends is
  // read until this long after the deadline (after the bound was met); then the statement is
  // freed and the connection closed. A call of the ODBC driver that still runs then (one that
  // reads from a server that ignores the cancel and keeps sending) has the connection's socket
  // shut under it, so the statement ends then whatever the server does. A driver starts with
  // driver::DefaultDrainLimit().
  void SetDrainLimit(std::chrono::milliseconds limit) { drainLimit_ = limit; }

  // How long a login may take (kLoginTimeoutSeconds unless set otherwise; tests shorten it).
  void SetLoginTimeout(std::chrono::seconds timeout) { loginTimeout_ = timeout; }

  // For tests: where `probe` answers true between two calls of a statement's row loop, the
  // deadline falls there (see OdbcConnection::SetDeadlineProbe); for this connection and the
  // ones made after it.
  void SetDeadlineProbe(std::function<bool()> probe);

 private:
  // A connection made with the configuration, logged in and answering.
  utils::Result<std::unique_ptr<OdbcConnection>> Open();

  MSSQLConfig config_;
  std::size_t maxAnswerBytes_ = driver::DefaultMaxAnswerBytes();
  std::chrono::milliseconds timeLimit_ = driver::DefaultStatementTimeLimit();
  std::chrono::milliseconds drainLimit_ = driver::DefaultDrainLimit();
  std::chrono::seconds loginTimeout_{kLoginTimeoutSeconds};
  bool sqlServer_ = true;        // SET TEXTSIZE is understood
  std::size_t textSizeFor_ = 0;  // the bound that the connection's TEXTSIZE was set for
  ConnectionStringMaker makeConnectionString_;
  std::function<bool()> probe_;  // tests only (SetDeadlineProbe)
  std::mutex mu_;                // one statement at a time on the connection
  std::unique_ptr<OdbcConnection> conn_;
  bool opened_ = false;  // Connect succeeded: a connection closed after a cancel is opened again
};

}  // namespace mssql
