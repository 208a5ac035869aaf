// The importers' end-to-end tests on SQL Server: the TDS stand-in (testsupport/tdswire) that
// FreeTDS's ODBC driver logs into, the settings that point an importer at it, routes that answer
// the importer's statements, and what the stand-in saw.
//
//   importertest::SqlServer sql;
//   importertest::Harness h(importertest::SqlServerOptions(
//       {.tool = "Backup Exec", .version = "24", .executor = std::make_shared<BackupExec>()}));
//   h.Settings(sql.Settings({{"database_name", "BEDB"}}));
//   sql.Route("FROM Policy p", {.columns = {{"PolicyID", tdswire::Type::kUniqueIdentifier}, ...},
//                               .rows = {{"6F9619FF-8B86-D011-B42D-00C04FC964FF", ...}}});
//   importertest::Outcome out = h.Run();
//   EXPECT_THAT(sql.Unrouted(), ::testing::IsEmpty());
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/importer/importer.h"
#include "testsupport/tdswire/tdswire.h"

namespace importertest {

// The SQL Server login that the stand-in takes.
inline constexpr char kSqlServerUser[] = "backup_reader";
inline constexpr char kSqlServerPassword[] = "Pl4nted-S3cret!tds";

// `options` for a run through the real SQL Server driver (no fake driver), with short bounds
// on a statement (2 s) and on the drain after a cancel (1 s), so that a stand-in that does not
// answer fails the test at once instead of holding it.
Options SqlServerOptions(Options options);

class SqlServer {
 public:
  // Starts the stand-in on a free loopback port with the login above; a stand-in that cannot
  // start throws, which fails the test.
  SqlServer();
  ~SqlServer();
  SqlServer(const SqlServer&) = delete;
  SqlServer& operator=(const SqlServer&) = delete;

  tdswire::Server& Wire() { return *server_; }

  // The hub's settings for a connection to the stand-in: database_host, database_port, username
  // and password (SQL Server authentication), then `extra`, which adds or replaces.
  std::map<std::string, std::string> Settings(std::map<std::string, std::string> extra = {}) const;

  // Statements holding `contains` (as the stand-in matches: regardless of case and of runs of
  // white space) are answered with `answer`; the first route added that matches wins.
  void Route(std::string contains, tdswire::Answer answer);

  // The texts of the statements that reached the stand-in, in order, without the driver's own:
  // its check that the server answers ("SELECT 1") and a lone "SET TEXTSIZE n".
  std::vector<std::string> Statements() const;
  // Those that no route of the test holds: each would have been answered without rows, so a
  // test whose importer sent a statement it did not expect would see an empty product.
  std::vector<std::string> Unrouted() const;

 private:
  std::unique_ptr<tdswire::Server> server_;
  std::vector<std::string> routes_;  // as matched: folded and with white space collapsed
};

// The form in which the stand-in compares a statement with a route: ASCII letters in lower
// case, every run of white space one blank, none at either end.
std::string FoldStatement(std::string_view text);

}  // namespace importertest
