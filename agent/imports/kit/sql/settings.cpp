#include "agent/imports/kit/sql/settings.h"

#include <charconv>

#include <fmt/format.h>

#include "agent/imports/kit/settings.h"

namespace kit::sql {

driver::Record Config::Record() const {
  return driver::Record{{"DatabaseInstance", DatabaseInstance},
                        {"DatabaseHost", DatabaseHost},
                        {"DatabasePort", DatabasePort},
                        {"DatabaseName", DatabaseName},
                        {"UseWindowsAuth", UseWindowsAuth},
                        {"Username", Username},
                        {"Password", Password}};
}

utils::Result<int> ParsePort(std::string_view text) {
  bool ok = !text.empty();
  for (char c : text) ok = ok && c >= '0' && c <= '9';
  if (!ok) {
    return utils::Fail(fmt::format("{} \"{}\" is not a decimal integer", kDatabasePort, text));
  }
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return utils::Fail(fmt::format("{} \"{}\" is out of range", kDatabasePort, text));
  }
  return port;
}

utils::Result<Config> ReadConfig(const std::map<std::string, std::string>& settings) {
  auto port = ParsePort(Setting(settings, kDatabasePort));
  if (!port) return utils::Fail(port.error());
  Config cfg;
  cfg.DatabaseInstance = Setting(settings, kDatabaseInstance);
  cfg.DatabaseHost = Setting(settings, kDatabaseHost);
  cfg.DatabasePort = *port;
  cfg.DatabaseName = Setting(settings, kDatabaseName);
  cfg.UseWindowsAuth = Setting(settings, kDatabaseAuthentication) == kWindowsAuthentication;
  cfg.Username = Setting(settings, kUsername);
  cfg.Password = Setting(settings, kPassword);
  return cfg;
}

}  // namespace kit::sql
