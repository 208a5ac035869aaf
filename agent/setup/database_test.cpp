#include "agent/setup/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agent/imports/registry.h"
#include "testsupport/importdb/importdb.h"
#include "agent/sqlite/sqlite.h"

namespace setup {
namespace {

namespace fs = std::filesystem;

class DatabaseTest : public ::testing::Test {
 protected:
  utils::Status Prepare() {
    auto handle = repositories::DBConnection();
    if (!handle) return utils::Fail(handle.error());
    return PrepareDatabase(*handle);
  }

  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto db = sqlite::Database::Open(base_.DbPath());
    EXPECT_TRUE(db);
    if (!db) return out;
    auto q = db->Prepare(sql);
    EXPECT_TRUE(q);
    if (!q) return out;
    for (;;) {
      auto row = q->Step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      out.push_back(q->ColumnText(0));
    }
    return out;
  }

  repositories::testing::TempBase base_;
};

TEST_F(DatabaseTest, FirstStartCreatesTablesAndSeedsTools) {
  auto s = Prepare();
  ASSERT_TRUE(s) << s.error().Text();

  // The schema holds the statements as written.
  auto schema = Column(
      "SELECT sql FROM sqlite_master WHERE type = 'table' AND name != "
      "'sqlite_sequence' ORDER BY rowid");
  ASSERT_EQ(schema.size(), kCreateTables.size());
  for (size_t i = 0; i < schema.size(); ++i) {
    // SQLite keeps the text from "CREATE TABLE" on, without "IF NOT EXISTS".
    std::string expected(kCreateTables[i]);
    expected.erase(expected.find("IF NOT EXISTS "), 14);
    expected.pop_back();  // the closing ";"
    EXPECT_EQ(schema[i], expected);
  }

  auto names = Column("SELECT name FROM tools");
  std::sort(names.begin(), names.end());
  auto registry = imports::GetToolNames();
  std::sort(registry.begin(), registry.end());
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(names, registry);
}

TEST_F(DatabaseTest, LaterStartsAddOnlyMissingNames) {
  ASSERT_TRUE(Prepare());
  {
    auto db = sqlite::Database::Open(base_.DbPath());
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->Exec("INSERT INTO tools (name) VALUES ('Retired Tool');"
                 "DELETE FROM tools WHERE name = 'Druva';"));
  }
  auto ids_before = Column("SELECT id || ':' || name FROM tools WHERE name != 'Druva' ORDER BY id");
  ASSERT_TRUE(Prepare());
  ASSERT_TRUE(Prepare());
  auto ids_after = Column("SELECT id || ':' || name FROM tools WHERE name != 'Druva' ORDER BY id");
  EXPECT_EQ(ids_after, ids_before);  // nothing changed, the extra name kept
  EXPECT_EQ(Column("SELECT name FROM tools WHERE name = 'Druva'").size(), 1u);
  EXPECT_EQ(Column("SELECT name FROM tools").size(), 17u);
}

// Under any umask import.db and its journal are the owner's alone; a file made wider before is
// narrowed when it is opened.
TEST_F(DatabaseTest, ImportDbAndItsJournalAreOwnerOnly) {
  const mode_t old = umask(0);
  auto s = Prepare();
  auto handle = repositories::DBConnection();
  auto db = handle->Conn();
  const bool wrote = db && (*db)->Exec("BEGIN; INSERT INTO tools (name) VALUES ('x');");
  const fs::perms journal = fs::status(base_.DbPath() + "-journal").permissions();
  (void)handle->Close();
  umask(old);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(wrote);
  EXPECT_EQ(fs::status(base_.DbPath()).permissions(), fs::perms(0600));
  EXPECT_EQ(journal, fs::perms(0600));

  ASSERT_EQ(chmod(base_.DbPath().c_str(), 0644), 0);
  ASSERT_TRUE(Prepare());
  EXPECT_EQ(fs::status(base_.DbPath()).permissions(), fs::perms(0600));
  EXPECT_EQ(Column("SELECT count(*) FROM tools"), std::vector<std::string>{"16"});
}

TEST_F(DatabaseTest, Failures) {
  // A base folder that does not exist.
  variables::GPATH = base_.Dir() + "/missing";
  auto s = Prepare();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("Error configuring the database: ", 0), 0u) << s.error().Text();
  variables::GPATH = base_.Dir();

  // A file that is not a database.
  {
    std::FILE* f = std::fopen(base_.DbPath().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not an SQLite database, just some text that is long enough.......", f);
    std::fclose(f);
  }
  s = Prepare();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Error configuring the database: file is not a database");
}

TEST_F(DatabaseTest, SeedingFailuresNameTheStep) {
  {
    auto db = sqlite::Database::Open(base_.DbPath());
    ASSERT_TRUE(db);
    // A tools table without a name column: the lookup fails.
    ASSERT_TRUE(db->Exec("CREATE TABLE tools (id INTEGER PRIMARY KEY, label TEXT)"));
  }
  auto s = Prepare();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("Error querying the database: ", 0), 0u) << s.error().Text();

  repositories::testing::TempBase other;
  {
    auto db = sqlite::Database::Open(other.DbPath());
    ASSERT_TRUE(db);
    // Inserting is refused.
    ASSERT_TRUE(
        db->Exec("CREATE TABLE tools (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                 "extra TEXT NOT NULL)"));
  }
  s = Prepare();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("Error inserting into the database: ", 0), 0u)
      << s.error().Text();
}

}  // namespace
}  // namespace setup
