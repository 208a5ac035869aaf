#include "agent/database/export_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "testsupport/cells/cells.h"
#include "agent/database/encryption.h"
#include "agent/database/inserts.h"
#include "testsupport/temp/temp.h"

namespace database {
namespace {

namespace fs = std::filesystem;
using database::testing::KeyOf;
using database::testing::OpenCell;

const std::string kSecret = "export-file test secret";

class ExportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty()) << tmp_.error();
    dir_ = tmp_.path();
  }

  sqlite::Database Create(const std::string& name = "palvera_2025-05-01_13-45-09_") {
    auto db = CreateEncryptedDatabase(dir_.string(), name);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : sqlite::Database();
  }

  // Every row of `table`, cells decrypted with the test's own key, ordered by id.
  std::vector<std::vector<std::string>> ReadTable(
      sqlite::Database& db, const std::string& table,
      std::vector<std::vector<std::string>>* cells = nullptr) {
    auto q = db.Prepare("SELECT * FROM " + table + " ORDER BY id");  // test-fixed names only
    EXPECT_TRUE(q);
    std::vector<std::vector<std::string>> rows;
    const std::string key = KeyOf(kSecret);
    int id = 0;
    while (q && q->Step().value_or(false)) {
      EXPECT_EQ(q->ColumnInt64(0), ++id);
      std::vector<std::string> plain, raw;
      for (int c = 1; c < q->ColumnCount(); ++c) {
        EXPECT_EQ(sqlite3_column_type(q->Handle(), c), SQLITE_TEXT);
        raw.push_back(q->ColumnText(c));
        auto opened = OpenCell(key, raw.back());
        EXPECT_TRUE(opened) << table << " row " << id << " column " << c;
        plain.push_back(opened.value_or("<unreadable>"));
      }
      rows.push_back(plain);
      if (cells) cells->push_back(raw);
    }
    return rows;
  }

  temp::Dir tmp_{"plv_export"};
  fs::path dir_;
};

TEST_F(ExportFileTest, CreatesTheThreeTablesAndKeepsAnExistingFile) {
  mode_t old = umask(0);  // the file is never writable by others, whatever the umask
  sqlite::Database db = Create();
  umask(old);
  const fs::path file = dir_ / "palvera_2025-05-01_13-45-09_.db";
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
  // Owner-only, and so is its journal.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(db.Exec("BEGIN; INSERT INTO policies (policy_name, asset_name) VALUES ('', '');"));
  ASSERT_EQ(stat((file.string() + "-journal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(db.Exec("ROLLBACK"));

  auto q = db.Prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  ASSERT_TRUE(q);
  std::vector<std::string> tables;
  while (q->Step().value_or(false)) tables.push_back(q->ColumnText(0));
  EXPECT_EQ(tables, (std::vector<std::string>{"job_sessions", "sqlite_sequence", "policies",
                                              "restore_evidences"}));

  Encryptor enc(kSecret, nullptr);
  ASSERT_TRUE(InsertPolicies(db, {{"p", "a"}}, {&enc, 1}));
  ASSERT_TRUE(db.Close());
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  sqlite::Database again = Create();
  EXPECT_EQ(ReadTable(again, "policies").size(), 1u);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));  // narrowed when opened again
}

TEST_F(ExportFileTest, CreationErrors) {
  auto missing = CreateEncryptedDatabase((dir_ / "no" / "such").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to connect: unable to open database file");

  // An index that takes the name of the second table makes its creation fail.
  {
    auto pre = sqlite::Database::Open((dir_ / "taken.db").string());
    ASSERT_TRUE(pre);
    ASSERT_TRUE(pre->Exec("CREATE TABLE other (a TEXT); CREATE INDEX policies ON other (a);"));
  }
  auto taken = CreateEncryptedDatabase(dir_.string(), "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(),
            "failed to create table policies: failed to create policies table: there is already "
            "an index named policies");
  // job_sessions was made, restore_evidences was not tried, and the handle was closed (the
  // file can be removed and reopened at once).
  auto check = sqlite::Database::Open((dir_ / "taken.db").string());
  ASSERT_TRUE(check);
  auto q = check->Prepare("SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'");
  ASSERT_TRUE(q && q->Step().value_or(false));
  EXPECT_EQ(q->ColumnText(0), "other,job_sessions,sqlite_sequence");

  {
    auto pre = sqlite::Database::Open((dir_ / "first.db").string());
    ASSERT_TRUE(pre &&
                pre->Exec("CREATE TABLE other (a TEXT); CREATE INDEX job_sessions ON other (a);"));
  }
  auto first = CreateEncryptedDatabase(dir_.string(), "first");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(),
            "failed to create table job_sessions: failed to create job_sessions table: there is "
            "already an index named job_sessions");

  auto nul = CreateEncryptedDatabase(dir_.string(), std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text().rfind("failed to open database: ", 0), 0u);
}

TEST_F(ExportFileTest, EveryCellOpensToThePlainTextOfItsColumn) {
  sqlite::Database db = Create();
  Encryptor enc(kSecret, std::make_shared<EncryptCache>());
  const InsertOptions opt{&enc, 1};  // one worker: rows in list order

  std::vector<utils::JobSession> jobs = {
      {"Daily <SQL> & co", "Success", 1714571109, 1714574709, "1048576", "s-1", "full", 4102444799,
       "backup", R"([{"name":"srv\u0026db"}])", R"([{"date":"1","error_code":"","message":"ok"}])"},
      {"Daily <SQL> & co", "Success", 0, -5, "0", "s-2", "incremental", 0, "copy", "[]", ""},
      {"", "", 0, 0, "", "", "", 0, "", "", ""},
      {"Ünïcödé ✓", "PLV-ERROR", 1, 2, "3", "s-4", "not_defined", -1, "verify", "null", "[]"},
  };
  ASSERT_TRUE(InsertJobSessions(db, jobs, opt));
  std::vector<utils::Policy> policies = {{"Gold", "vm-1"}, {"Gold", "vm-2"}, {"", ""}, {"", ""}};
  ASSERT_TRUE(InsertPolicies(db, policies, opt));
  std::vector<utils::RestoreEvidence> restores = {{"r-1", 0, 0, "Failed", "0"},
                                                  {"r-2", 1714571109, -7, "Success", "12"}};
  ASSERT_TRUE(InsertRestoreEvidences(db, restores, opt));

  std::vector<std::vector<std::string>> job_cells, policy_cells, restore_cells;
  auto job_rows = ReadTable(db, "job_sessions", &job_cells);
  using Row = std::vector<std::string>;
  EXPECT_EQ(job_rows, (std::vector<Row>{
                          {"Daily <SQL> & co", "Success", "1714571109", "1714574709", "1048576",
                           "s-1", "full", "4102444799", "backup", R"([{"name":"srv\u0026db"}])",
                           R"([{"date":"1","error_code":"","message":"ok"}])"},
                          {"Daily <SQL> & co", "Success", "0", "-5", "0", "s-2", "incremental", "",
                           "copy", "[]", ""},
                          {"", "", "0", "0", "", "", "", "", "", "", ""},
                          {"Ünïcödé ✓", "PLV-ERROR", "1", "2", "3", "s-4", "not_defined", "-1",
                           "verify", "null", "[]"},
                      }));
  EXPECT_EQ(ReadTable(db, "policies", &policy_cells),
            (std::vector<Row>{{"Gold", "vm-1"}, {"Gold", "vm-2"}, {"", ""}, {"", ""}}));
  EXPECT_EQ(ReadTable(db, "restore_evidences", &restore_cells),
            (std::vector<Row>{{"r-1", "0", "0", "Failed", "0"},
                              {"r-2", "1714571109", "-7", "Success", "12"}}));

  // Job-session cells of equal plain texts are equal, across columns and rows.
  EXPECT_EQ(job_cells[0][0], job_cells[1][0]);   // policy name
  EXPECT_EQ(job_cells[0][1], job_cells[1][1]);   // status
  EXPECT_EQ(job_cells[1][2], job_cells[2][2]);   // start time "0"
  EXPECT_EQ(job_cells[1][7], job_cells[2][10]);  // "" in expiration_at and logs
  EXPECT_EQ(job_cells[2][0].size(), 40u);
  EXPECT_EQ(job_cells[0][2].size(), CellTextLength(10));
  // Policy and restore cells never repeat.
  EXPECT_NE(policy_cells[0][0], policy_cells[1][0]);
  EXPECT_NE(policy_cells[2][0], policy_cells[3][0]);
  EXPECT_NE(policy_cells[2][0], policy_cells[2][1]);
  EXPECT_NE(restore_cells[0][1], restore_cells[0][2]);

  // A second call (and a second run in the same process) reuses the job-session cells.
  ASSERT_TRUE(InsertJobSessions(db, {jobs[0]}, opt));
  std::vector<std::vector<std::string>> again;
  ReadTable(db, "job_sessions", &again);
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[4], job_cells[0]);
}

TEST_F(ExportFileTest, EmptyListsCommitNothing) {
  sqlite::Database db = Create();
  Encryptor enc(kSecret, nullptr);
  ASSERT_TRUE(InsertJobSessions(db, {}, {&enc, 0}));
  ASSERT_TRUE(InsertPolicies(db, {}, {&enc, 0}));
  ASSERT_TRUE(InsertRestoreEvidences(db, {}, {&enc, 0}));
  EXPECT_NE(sqlite3_get_autocommit(db.Handle()), 0);  // no transaction left open
  EXPECT_TRUE(ReadTable(db, "job_sessions").empty());
  EXPECT_TRUE(ReadTable(db, "policies").empty());
  EXPECT_TRUE(ReadTable(db, "restore_evidences").empty());
  // The pragmas were set on this connection.
  auto q = db.Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(q && q->Step().value_or(false));
  EXPECT_EQ(q->ColumnText(0), "memory");
}

std::vector<utils::Policy> NumberedPolicies(size_t n) {
  std::vector<utils::Policy> v;
  for (size_t i = 0; i < n; ++i) v.push_back({"policy", std::to_string(i)});
  return v;
}

TEST_F(ExportFileTest, ChunksLandInOrderAndOneWorkerKeepsListOrder) {
  Encryptor enc(kSecret, nullptr);
  for (unsigned workers : {1u, 8u}) {
    sqlite::Database db = Create("order_" + std::to_string(workers));
    ASSERT_TRUE(InsertPolicies(db, NumberedPolicies(2001), {&enc, workers}));
    auto rows = ReadTable(db, "policies");
    ASSERT_EQ(rows.size(), 2001u);
    // Every row of a chunk precedes every row of the next one ...
    for (size_t id = 0; id < rows.size(); ++id) {
      EXPECT_EQ(std::stoul(rows[id][1]) / kChunkSize, id / kChunkSize) << "row " << id + 1;
    }
    // ... and with one worker each row is the record at its place in the list.
    if (workers == 1) {
      for (size_t id = 0; id < rows.size(); ++id) EXPECT_EQ(rows[id][1], std::to_string(id));
    }
  }
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A trigger that raises once the table holds `limit` rows: the insert fails in mid-chunk.
std::string FailAt(const std::string& table, int limit) {
  return "CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
         " WHEN (SELECT coalesce(max(id), 0) FROM " + table + ") >= " + std::to_string(limit) +
         " BEGIN SELECT RAISE(ABORT, 'disk says no'); END;";
}

TEST_F(ExportFileTest, FailingInsertLeavesNoRowOfTheCallAndNoWorker) {
  Encryptor enc(kSecret, nullptr);
  std::vector<utils::JobSession> jobs(1100);
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i].SessionId = std::to_string(i);
  std::vector<utils::RestoreEvidence> restores(1100);

  struct Case {
    std::string table;
    std::function<utils::Status(sqlite::Database&, unsigned)> insert;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"job_sessions",
       [&](sqlite::Database& db, unsigned w) {
         return InsertJobSessions(db, jobs, {&enc, w});
       },
       "failed to insert job session: disk says no"},
      {"policies",
       [&](sqlite::Database& db, unsigned w) {
         return InsertPolicies(db, NumberedPolicies(1100), {&enc, w});
       },
       "failed to insert policy: disk says no"},
      {"restore_evidences",
       [&](sqlite::Database& db, unsigned w) {
         return InsertRestoreEvidences(db, restores, {&enc, w});
       },
       "failed to insert restore evidence: disk says no"},
  };
  const size_t threads_before = ThreadCount();
  for (const Case& c : cases) {
    for (unsigned workers : {1u, 8u}) {
      sqlite::Database db = Create(c.table + std::to_string(workers));
      // Rows of an earlier call stay; the failing call's rows (1050 written, in its second
      // chunk) do not.
      ASSERT_TRUE(c.insert(db, workers));
      ASSERT_TRUE(db.Exec(FailAt(c.table, 1100 + 1050)));
      auto s = c.insert(db, workers);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.text);
      EXPECT_EQ(ThreadCount(), threads_before) << "a worker outlived the call";
      EXPECT_NE(sqlite3_get_autocommit(db.Handle()), 0);
      auto count = db.Prepare("SELECT count(*) FROM " + c.table);
      ASSERT_TRUE(count && count->Step().value_or(false));
      EXPECT_EQ(count->ColumnInt64(0), 1100);
    }
  }
}

TEST_F(ExportFileTest, PipelineErrorTexts) {
  Encryptor enc(kSecret, nullptr);
  const std::vector<utils::Policy> one = {{"p", "a"}};
  {
    sqlite::Database closed = Create("closed");
    ASSERT_TRUE(closed.Close());
    auto s = InsertPolicies(closed, one, {&enc, 1});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(),
              "failed to set synchronous pragma: bad parameter or other API misuse");
  }
  {
    sqlite::Database open_tx = Create("open_tx");
    ASSERT_TRUE(open_tx.Exec("BEGIN"));
    auto s = InsertPolicies(open_tx, one, {&enc, 1});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(),
              "failed to set synchronous pragma: Safety level may not be changed inside a "
              "transaction");
  }
  {
    // Leaving WAL mode needs the file to itself; another connection's read keeps it.
    sqlite::Database wal = Create("wal");
    ASSERT_TRUE(wal.Exec("PRAGMA journal_mode = WAL"));
    auto reader = sqlite::Database::Open((dir_ / "wal.db").string());
    ASSERT_TRUE(reader && reader->Exec("BEGIN; SELECT count(*) FROM policies;"));
    auto s = InsertPolicies(wal, one, {&enc, 1});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "failed to set journal_mode pragma: database is locked");
  }
  {
    sqlite::Database no_table = Create("no_table");
    ASSERT_TRUE(no_table.Exec("DROP TABLE restore_evidences"));
    auto s = InsertRestoreEvidences(no_table, {{}}, {&enc, 1});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "failed to prepare statement: no such table: restore_evidences");
    EXPECT_NE(sqlite3_get_autocommit(no_table.Handle()), 0);
  }
  {
    // A deferred foreign key that a trigger breaks makes the commit fail.
    sqlite::Database fk = Create("fk");
    ASSERT_TRUE(fk.Exec(
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER orphan AFTER INSERT ON job_sessions BEGIN INSERT INTO child VALUES (7); "
        "END;"));
    auto s = InsertJobSessions(fk, {{}, {}}, {&enc, 2});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "failed to commit transaction: FOREIGN KEY constraint failed");
    EXPECT_NE(sqlite3_get_autocommit(fk.Handle()), 0);
    EXPECT_TRUE(ReadTable(fk, "job_sessions").empty());
  }
}

}  // namespace
}  // namespace database
