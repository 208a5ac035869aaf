#include "agent/sqlDrivers/mssql/mssql.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "agent/sqlDrivers/mssql/odbc.h"
#include "agent/utils/redact.h"

namespace mssql {

std::string OdbcValue(std::string_view value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  out += "}";
  return out;
}

utils::Result<std::string> FreeTdsValue(std::string_view field, std::string_view value) {
  if (value.find("};") != std::string_view::npos) {
    return utils::Fail(
        fmt::format("the {} holds \"}};\", which the SQL Server client cannot carry", field));
  }
  return "{" + std::string(value) + "}";
}

utils::Result<std::string> ConnectionString(const MSSQLConfig& c) {
  std::string server = c.DatabaseHost.empty() ? "localhost" : c.DatabaseHost;
  if (!c.DatabaseInstance.empty()) server += "\\" + c.DatabaseInstance;
  auto srv = FreeTdsValue("server name", server);
  if (!srv) return srv;
  std::string s = "Driver=" + OdbcValue(kOdbcDriverName) + ";Server=" + *srv;
  if (c.DatabasePort != 0) s += ";Port=" + std::to_string(c.DatabasePort);
  if (!c.DatabaseName.empty()) {
    auto db = FreeTdsValue("database name", c.DatabaseName);
    if (!db) return db;
    s += ";Database=" + *db;
  }
  if (c.UseWindowsAuth) {
    s += ";Trusted_Connection=Yes";
  } else {
    auto user = FreeTdsValue("user name", c.Username);
    if (!user) return user;
    auto password = FreeTdsValue("password", c.Password);
    if (!password) return password;
    s += ";UID=" + *user + ";PWD=" + *password;
  }
  // Every braced value above is followed by ";".
  s += ";ClientCharset=UTF-8;Encryption=request";
  return s;
}

namespace {

// The connection's TEXTSIZE for an answer bound: a unit of UTF-16 past it (at most what the
// server takes), so that a value within the bound as the driver receives it is never cut.
std::size_t TextSize(std::size_t bound) {
  return std::min<std::size_t>((bound & ~std::size_t{1}) + 2,
                               std::numeric_limits<std::int32_t>::max() - 1);
}

}  // namespace

MSSQLDriver::MSSQLDriver() : makeConnectionString_(ConnectionString) {}

MSSQLDriver::MSSQLDriver(ConnectionStringMaker makeConnectionString, bool sqlServer)
    : sqlServer_(sqlServer), makeConnectionString_(std::move(makeConnectionString)) {}

MSSQLDriver::~MSSQLDriver() = default;

utils::Status MSSQLDriver::Setup(const driver::Config& config) {
  MSSQLConfig next;
  if (auto st = driver::ReadFields(config, {{"DatabaseInstance", &next.DatabaseInstance},
                                            {"DatabaseHost", &next.DatabaseHost},
                                            {"DatabasePort", &next.DatabasePort},
                                            {"DatabaseName", &next.DatabaseName},
                                            {"UseWindowsAuth", &next.UseWindowsAuth},
                                            {"Username", &next.Username},
                                            {"Password", &next.Password}});
      !st) {
    return st;
  }
  config_ = std::move(next);
  return {};
}

utils::Result<std::unique_ptr<OdbcConnection>> MSSQLDriver::Open() {
  auto conn = OdbcConnection::Create();
  if (!conn) return utils::Fail(conn.error());
  // The password travels inside the connection string, as it is (FreeTDS) or with its "}"
  // doubled (the standard ODBC form); a driver's message may quote the string, so the redactor
  // learns both forms.
  const std::string braced = OdbcValue(config_.Password);
  utils::AddSecret(config_.Password);
  utils::AddSecret(std::string_view(braced).substr(1, braced.size() - 2));
  auto connectionString = makeConnectionString_(config_);
  if (!connectionString) return utils::Fail(connectionString.error());
  // The server's port, by which the login's socket is told from others: the configured one,
  // else SQL Server's own (1433) unless a named instance's port is looked up at login.
  const int port = config_.DatabasePort != 0          ? config_.DatabasePort
                   : config_.DatabaseInstance.empty() ? kDefaultPort
                                                      : 0;
  if (auto st = (*conn)->Connect(*connectionString, static_cast<int>(loginTimeout_.count()),
                                 maxAnswerBytes_, port);
      !st) {
    return utils::Fail(utils::Wrapf("error connection with MSSQL: ", st.error()));
  }
  (*conn)->SetDeadlineProbe(probe_);
  if (auto st = (*conn)->Ping(Limits{maxAnswerBytes_, timeLimit_, drainLimit_}); !st) {
    return utils::Fail(utils::Wrapf("error connection with MSSQL: ", st.error()));
  }
  return conn;
}

utils::Status MSSQLDriver::Connect() {
  auto conn = Open();
  if (!conn) return utils::Fail(conn.error());
  std::lock_guard lock(mu_);
  conn_ = std::move(*conn);  // a new connection replaces (and closes) the old one
  textSizeFor_ = 0;
  opened_ = true;
  return {};
}

void MSSQLDriver::SetDeadlineProbe(OdbcConnection::DeadlineProbe probe) {
  std::lock_guard lock(mu_);
  probe_ = std::move(probe);
  if (conn_) conn_->SetDeadlineProbe(probe_);
}

utils::Status MSSQLDriver::Query(std::string_view query, const std::vector<driver::Value>& args,
                                 const driver::RowHandler& handler) {
  utils::Result<driver::Rows> rows = driver::Rows();
  {
    std::lock_guard lock(mu_);
    if (!conn_ && opened_) {
      auto conn = Open();
      if (!conn) return utils::Fail(conn.error());
      conn_ = std::move(*conn);
      textSizeFor_ = 0;
    }
    if (!conn_) return utils::Fail("SQL Server driver is not connected");
    const std::size_t textSize = TextSize(maxAnswerBytes_);
    const Limits limits{maxAnswerBytes_, timeLimit_, drainLimit_, sqlServer_ ? textSize : 0};
    if (sqlServer_ && textSizeFor_ != maxAnswerBytes_) {
      rows = conn_->Execute(fmt::format("SET TEXTSIZE {}", textSize), {},
                            Limits{maxAnswerBytes_, timeLimit_, drainLimit_});
      if (rows) {
        textSizeFor_ = maxAnswerBytes_;
        rows = conn_->Execute(query, args, limits);
      }
    } else {
      rows = conn_->Execute(query, args, limits);
    }
    // Closed after a cancel: the handles go now, and the next query connects again.
    if (!conn_->Connected()) conn_.reset();
  }
  if (!rows) return utils::Fail(rows.error());
  if (handler) {
    if (auto st = handler(*rows); !st) return st;
  }
  if (rows->Err()) return utils::Fail(rows->Err());
  return {};
}

}  // namespace mssql
