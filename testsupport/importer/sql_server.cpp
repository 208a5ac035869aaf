#include "testsupport/importer/sql_server.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace importertest {

Options SqlServerOptions(Options options) {
  options.fake_sql = false;
  if (!options.sql_time_limit) options.sql_time_limit = std::chrono::seconds(2);
  if (!options.sql_drain_limit) options.sql_drain_limit = std::chrono::seconds(1);
  return options;
}

std::string FoldStatement(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

SqlServer::SqlServer() {
  auto server = tdswire::Server::Start(
      tdswire::Options{.user = kSqlServerUser, .password = kSqlServerPassword});
  if (!server) {
    throw std::runtime_error("the SQL Server stand-in did not start: " + server.error().Text());
  }
  server_ = std::move(*server);
}

SqlServer::~SqlServer() = default;

std::map<std::string, std::string> SqlServer::Settings(
    std::map<std::string, std::string> extra) const {
  std::map<std::string, std::string> settings = {{"database_host", server_->Host()},
                                                 {"database_port", std::to_string(server_->Port())},
                                                 {"username", kSqlServerUser},
                                                 {"password", kSqlServerPassword}};
  for (auto& [key, value] : extra) settings[key] = std::move(value);
  return settings;
}

void SqlServer::Route(std::string contains, tdswire::Answer answer) {
  routes_.push_back(FoldStatement(contains));
  server_->AddRoute(std::move(contains), std::move(answer));
}

std::vector<std::string> SqlServer::Statements() const {
  std::vector<std::string> out;
  for (const auto& s : server_->Statements()) {
    if (FoldStatement(s.text) == "select 1") continue;
    out.push_back(s.text);
  }
  return out;
}

std::vector<std::string> SqlServer::Unrouted() const {
  std::vector<std::string> out;
  for (const auto& text : Statements()) {
    const std::string folded = FoldStatement(text);
    bool routed = false;
    for (const auto& r : routes_) routed = routed || folded.find(r) != std::string::npos;
    if (!routed) out.push_back(text);
  }
  return out;
}

}  // namespace importertest
