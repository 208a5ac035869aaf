#include "testsupport/importer/sql_server.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace importertest {

Options SqlServerOptions(Options options) {
  options.fake_sql = false;
  // A limit that the caller has set is kept, whereas the fake driver is switched off regardless.
  if (!options.sql_time_limit) options.sql_time_limit = std::chrono::seconds(2);
  if (!options.sql_drain_limit) options.sql_drain_limit = std::chrono::seconds(1);
  return options;
}

std::string FoldStatement(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // White space is only noted here and written before the next visible character, so none is
      // left at either end: "  SELECT\n  1 " becomes "select 1".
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
  // The constructor throws before this on failure, so the other methods use server_ without
  // checking it.
  server_ = std::move(*server);
}

SqlServer::~SqlServer() = default;

std::map<std::string, std::string> SqlServer::Settings(
    std::map<std::string, std::string> extra) const {
  std::map<std::string, std::string> settings = {{"database_host", server_->Host()},
                                                 {"database_port", std::to_string(server_->Port())},
                                                 {"username", kSqlServerUser},
                                                 {"password", kSqlServerPassword}};
  // Applied last so that the caller wins: a "password" in extra replaces the login's, while
  // "database_name" is added.
  for (auto& [key, value] : extra) settings[key] = std::move(value);
  return settings;
}

void SqlServer::Route(std::string contains, tdswire::Answer answer) {
  // Must come before the next line, which moves the text away. A route added directly through
  // Wire() is missing from routes_, so Unrouted would still report its statements.
  routes_.push_back(FoldStatement(contains));
  server_->AddRoute(std::move(contains), std::move(answer));
}

namespace {

// The driver's own statements: its check that the server answers, and the text size it sets
// for the connection's long values.
bool DriversOwn(std::string_view text) {
  const std::string folded = FoldStatement(text);
  if (folded == "select 1") return true;
  constexpr std::string_view kTextSize = "set textsize ";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (folded.rfind(kTextSize, 0) != 0) return false;
  std::string_view rest = std::string_view(folded).substr(kTextSize.size());
  if (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
  // Only a lone number may follow: "SET TEXTSIZE 4096;" is the driver's, but the same text with
  // another statement behind it is kept as the importer's.
  return !rest.empty() && rest.find_first_not_of("-0123456789") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> SqlServer::Statements() const {
  std::vector<std::string> out;
  for (const auto& s : server_->Statements()) {
    if (!DriversOwn(s.text)) out.push_back(s.text);
  }
  return out;
}

std::vector<std::string> SqlServer::Unrouted() const {
  std::vector<std::string> out;
  // Starts from the filtered list, so the driver's own statements are not reported as unexpected.
  for (const auto& text : Statements()) {
    const std::string folded = FoldStatement(text);
    bool routed = false;
    for (const auto& r : routes_) routed = routed || folded.find(r) != std::string::npos;
    if (!routed) out.push_back(text);
  }
  return out;
}

}  // namespace importertest
