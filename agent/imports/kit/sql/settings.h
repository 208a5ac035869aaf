// The connection settings of the importers that read a SQL Server database, read from the
// hub's settings map into the record that the driver's Setup takes.
//
//   auto cfg = kit::sql::ReadConfig(params.Result.Settings);    // before connecting
//   if (!cfg) return utils::Fail(cfg.error());
//   auto driver = sqlDrivers::Build(driver::SQLDrivers::MSSQL, cfg->Record());
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agent/sqlDrivers/driver/driver.h"
#include "base/error/error.h"

namespace kit::sql {

// The setting keys.
inline constexpr std::string_view kDatabaseInstance = "database_instance";
inline constexpr std::string_view kDatabaseHost = "database_host";
inline constexpr std::string_view kDatabasePort = "database_port";
inline constexpr std::string_view kDatabaseName = "database_name";
inline constexpr std::string_view kDatabaseAuthentication = "database_authentication";
inline constexpr std::string_view kUsername = "username";
inline constexpr std::string_view kPassword = "password";

// The one value of database_authentication that selects Windows authentication.
inline constexpr std::string_view kWindowsAuthentication = "windows";

// The driver's configuration, field for field (Password is a secret: never log or show it).
struct Config {
  std::string DatabaseInstance;
  std::string DatabaseHost;
  int DatabasePort = 0;
  std::string DatabaseName;
  bool UseWindowsAuth = false;
  std::string Username;
  std::string Password;

  // The record handed to the driver's Setup: the seven fields under their names, in order.
  driver::Record Record() const;
};

// Reads the seven settings; a missing key reads as empty text. UseWindowsAuth is true exactly
// when database_authentication is "windows" (whole text, case-sensitive). database_port must be
// a decimal integer (digits only, no sign), else the error
// 'database_port "<text>" is not a decimal integer', and a port from 1 to 65535, else
// 'database_port "<text>" is out of range'; no other value is checked. An importer whose statements name their database clears
// DatabaseName itself.
utils::Result<Config> ReadConfig(const std::map<std::string, std::string>& settings);

// The port text as a decimal integer, with the errors above.
utils::Result<int> ParsePort(std::string_view text);

}  // namespace kit::sql
