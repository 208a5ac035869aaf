#include "agent/sqlite/sqlite.h"
#include "testsupport/temp/temp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty()) << tmp_.error();
    dir_ = tmp_.path();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  temp::Dir tmp_{"plv_sqlite"};
  fs::path dir_;
};

TEST_F(SqliteTest, WritesAndReadsEveryKindOfValue) {
  auto db = Database::Open(Path("a.db"));
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_TRUE(fs::exists(Path("a.db")));
  ASSERT_TRUE(db->Exec("CREATE TABLE t (i INTEGER, d REAL, s TEXT, b BLOB, n TEXT)"));

  auto ins = db->Prepare("INSERT INTO t (i, d, s, b, n) VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(ins) << ins.error().Text();
  const std::vector<uint8_t> blob = {0, 1, 0xff, 0};
  const std::string text("a\0b'; DROP TABLE t; --", 22);  // bound, never part of the SQL
  ASSERT_TRUE(ins->BindInt64(1, INT64_MIN));
  ASSERT_TRUE(ins->BindDouble(2, 2.5));
  ASSERT_TRUE(ins->BindText(3, text));
  ASSERT_TRUE(ins->BindBlob(4, blob));
  ASSERT_TRUE(ins->BindNull(5));
  ASSERT_TRUE(ins->Run());
  EXPECT_EQ(db->LastInsertRowId(), 1);
  EXPECT_EQ(db->Changes(), 1);
  // Empty values stay empty values, not NULL; bound values survive Run for the next row.
  ASSERT_TRUE(ins->BindText(3, ""));
  ASSERT_TRUE(ins->BindBlob(4, {}));
  ASSERT_TRUE(ins->Run());

  auto q = db->Prepare("SELECT i, d, s, b, n, typeof(s), typeof(b) FROM t ORDER BY rowid");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ColumnCount(), 7);
  EXPECT_EQ(q->ColumnName(2), "s");
  auto row = q->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(q->ColumnInt64(0), INT64_MIN);
  EXPECT_DOUBLE_EQ(q->ColumnDouble(1), 2.5);
  EXPECT_EQ(q->ColumnText(2), text);
  EXPECT_EQ(q->ColumnBlob(3), blob);
  EXPECT_TRUE(q->ColumnIsNull(4));
  EXPECT_FALSE(q->ColumnIsNull(2));
  row = q->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(q->ColumnInt64(0), INT64_MIN);
  EXPECT_EQ(q->ColumnText(2), "");
  EXPECT_EQ(q->ColumnText(5), "text");
  EXPECT_EQ(q->ColumnText(6), "blob");
  EXPECT_TRUE(q->ColumnBlob(3).empty());
  row = q->Step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);

  // After a reset the same statement runs again with new values.
  auto count = db->Prepare("SELECT count(*) FROM t WHERE i = ?");
  ASSERT_TRUE(count);
  for (int64_t v : {int64_t{INT64_MIN}, int64_t{5}}) {
    ASSERT_TRUE(count->BindInt64(1, v));
    ASSERT_TRUE(count->Step().value());
    EXPECT_EQ(count->ColumnInt64(0), v == INT64_MIN ? 2 : 0);
    count->Reset();
  }
}

TEST_F(SqliteTest, FailuresCarrySqliteMessage) {
  auto db = Database::Open(Path("e.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->Exec("CREATE TABLE t (a TEXT NOT NULL);"
               "CREATE TRIGGER no_boom BEFORE INSERT ON t WHEN NEW.a = 'boom' "
               "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;"));

  auto bad = db->Exec("CREATE TABLE");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "incomplete input");
  EXPECT_EQ(CodeOf(bad.error()), SQLITE_ERROR);

  auto prep = db->Prepare("SELECT * FROM missing");
  ASSERT_FALSE(prep);
  EXPECT_EQ(prep.error().Text(), "no such table: missing");

  auto ins = db->Prepare("INSERT INTO t (a) VALUES (?)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->BindNull(1));
  auto s = ins->Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "NOT NULL constraint failed: t.a");
  EXPECT_EQ(CodeOf(s.error()), SQLITE_CONSTRAINT_NOTNULL);

  ASSERT_TRUE(ins->BindText(1, "boom"));
  s = ins->Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "boom refused");

  auto range = ins->BindText(2, "x");
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().Text(), "column index out of range");

  // The statement is usable again after a failure.
  ASSERT_TRUE(ins->BindText(1, "fine"));
  EXPECT_TRUE(ins->Run());
  EXPECT_FALSE(db->Prepare("   "));
}

TEST_F(SqliteTest, OpenFailsInMissingFolderAndReadOnlyDoesNotCreate) {
  auto db = Database::Open(Path("no/such/folder/x.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "unable to open database file");
  EXPECT_EQ(CodeOf(db.error()), SQLITE_CANTOPEN);

  auto ro = Database::Open(Path("ro.db"), SQLITE_OPEN_READONLY);
  EXPECT_FALSE(ro);
  EXPECT_FALSE(fs::exists(Path("ro.db")));

  EXPECT_FALSE(Database::Open(std::string("a\0b", 3)));
}

// Sets the umask for as long as it lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

TEST_F(SqliteTest, OwnerOnlyFilesAndTheirJournalsAre0600WhateverTheUmask) {
  ScopedUmask open_umask(0);
  auto perms = [&](const std::string& name) { return fs::status(Path(name)).permissions(); };

  // A rollback journal, while a write transaction holds it.
  auto db = Database::OpenOwnerOnly(Path("o.db"));
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(perms("o.db"), fs::perms(0600));
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a TEXT); BEGIN; INSERT INTO t VALUES ('x');"));
  ASSERT_TRUE(fs::exists(Path("o.db-journal")));
  EXPECT_EQ(perms("o.db-journal"), fs::perms(0600));
  ASSERT_TRUE(db->Exec("COMMIT"));

  // The WAL and its index.
  auto wal = Database::OpenOwnerOnly(Path("w.db"));
  ASSERT_TRUE(wal) << wal.error().Text();
  ASSERT_TRUE(wal->Exec("PRAGMA journal_mode = WAL; CREATE TABLE t (a TEXT);"));
  for (const char* name : {"w.db", "w.db-wal", "w.db-shm"}) {
    ASSERT_TRUE(fs::exists(Path(name))) << name;
    EXPECT_EQ(perms(name), fs::perms(0600)) << name;
  }

  // A file made wider before, with a journal left beside it, is narrowed when it is opened;
  // its content stays.
  {
    auto before = Database::Open(Path("wide.db"));
    ASSERT_TRUE(before && before->Exec("CREATE TABLE kept (a TEXT)"));
  }
  temp::WriteFile(Path("wide.db-journal"), "");
  ASSERT_EQ(chmod(Path("wide.db").c_str(), 0644), 0);
  ASSERT_EQ(chmod(Path("wide.db-journal").c_str(), 0666), 0);
  auto wide = Database::OpenOwnerOnly(Path("wide.db"));
  ASSERT_TRUE(wide) << wide.error().Text();
  EXPECT_EQ(perms("wide.db"), fs::perms(0600));
  EXPECT_EQ(perms("wide.db-journal"), fs::perms(0600));
  EXPECT_TRUE(wide->Prepare("SELECT a FROM kept"));

  // What cannot be made is refused as SQLite refuses it, and read-only opening creates nothing.
  auto missing = Database::OpenOwnerOnly(Path("no/such/folder/x.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "unable to open database file");
  EXPECT_EQ(CodeOf(missing.error()), SQLITE_CANTOPEN);
  EXPECT_FALSE(Database::OpenOwnerOnly(Path("ro.db"), SQLITE_OPEN_READONLY));
  EXPECT_FALSE(fs::exists(Path("ro.db")));
  EXPECT_TRUE(Database::OpenOwnerOnly(":memory:"));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = Database::Open(Path("tx.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a INTEGER)"));
  auto count = [&] {
    auto q = db->Prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(q && q->Step().value_or(false));
    return q->ColumnInt64(0);
  };
  {
    auto tx = Transaction::Begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)"));
    // A second BEGIN inside the open transaction fails with SQLite's text.
    auto nested = Transaction::Begin(*db);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().Text(), "cannot start a transaction within a transaction");
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::Begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_TRUE(tx->Rollback());  // no effect after the commit
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, BusyTimeoutWaitsThenReportsLockedDatabase) {
  auto a = Database::Open(Path("busy.db"));
  auto b = Database::Open(Path("busy.db"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Exec("CREATE TABLE t (a INTEGER)"));
  ASSERT_TRUE(b->SetBusyTimeout(std::chrono::milliseconds(20)));
  ASSERT_TRUE(a->Exec("BEGIN EXCLUSIVE"));
  auto s = b->Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "database is locked");
  EXPECT_EQ(CodeOf(s.error()) & 0xff, SQLITE_BUSY);
  ASSERT_TRUE(a->Exec("COMMIT"));
  EXPECT_TRUE(b->Exec("INSERT INTO t VALUES (1)"));
}

TEST_F(SqliteTest, ClosedOrMovedFromHandlesFailCleanly) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db);
  Database moved = std::move(*db);
  EXPECT_FALSE(db->IsOpen());
  EXPECT_FALSE(db->Exec("SELECT 1"));
  EXPECT_FALSE(db->Prepare("SELECT 1"));
  EXPECT_TRUE(moved.IsOpen());
  auto st = moved.Prepare("SELECT 1");
  ASSERT_TRUE(st);
  Statement other = std::move(*st);
  EXPECT_FALSE(st->Step());
  EXPECT_TRUE(other.Step().value());
  EXPECT_TRUE(moved.Close());
  EXPECT_TRUE(moved.Close());
  EXPECT_FALSE(moved.Exec("SELECT 1"));
}

}  // namespace
}  // namespace sqlite
