// A thin RAII wrapper over the SQLite C API, for import.db and the export file.
//
// Values always go through bound parameters; SQL text is never built from outside values.
// Every failure is a utils::Error whose text is SQLite's own message (a SqliteError, which
// also carries the result code).
//
//   auto db = sqlite::Database::Open(path);              // read-write, created when missing
//   if (!db) return utils::Fail(db.error());
//   if (auto s = db->Exec("CREATE TABLE IF NOT EXISTS t (a TEXT, b INTEGER)"); !s) ...
//
//   auto tx = sqlite::Transaction::Begin(*db);           // rolled back unless committed
//   auto ins = db->Prepare("INSERT INTO t (a, b) VALUES (?, ?)");
//   ins->BindText(1, "x");  ins->BindInt64(2, 7);        // indexes start at 1
//   if (auto s = ins->Run(); !s) ...                      // steps to the end, then resets
//   if (auto s = tx->Commit(); !s) ...
//
//   auto q = db->Prepare("SELECT a, b FROM t WHERE b > ?");
//   q->BindInt64(1, 0);
//   for (;;) {
//     auto row = q->Step();                               // true: a row; false: done
//     if (!row) return utils::Fail(row.error());
//     if (!*row) break;
//     std::string a = q->ColumnText(0);                    // columns start at 0
//     int64_t b = q->ColumnInt64(1);
//   }
//
// A Statement must not outlive the Database that prepared it. One Database handle is meant
// to be used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace sqlite {

// An SQLite failure: SQLite's message as the text, the (extended) result code beside it.
class SqliteError final : public utils::ErrorBase {
 public:
  SqliteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  int Code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

// The result code of an error made by this wrapper; SQLITE_OK for any other error.
int CodeOf(const utils::Error& err);

class Statement;

class Database {
 public:
  static constexpr int kDefaultFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

  // Opens (and with SQLITE_OPEN_CREATE creates) the database file at `path`; ":memory:"
  // gives a private in-memory database.
  static utils::Result<Database> Open(const std::string& path, int flags = kDefaultFlags);

  // Open for a file that only its owner may read: created with mode 0600 whatever the umask
  // (with SQLITE_OPEN_CREATE), and narrowed to 0600 when it, or a journal or WAL file left
  // beside it ("-journal", "-wal", "-shm"), grants more. SQLite gives the journal and WAL
  // files that it creates the mode of the database file, so they are owner-only too.
  static utils::Result<Database> OpenOwnerOnly(const std::string& path, int flags = kDefaultFlags);

  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  bool IsOpen() const { return db_ != nullptr; }

  // Closes the handle. Closing a closed handle does nothing. Statements still open keep the
  // connection alive until they are finalised (SQLite's close_v2 rule).
  utils::Status Close();

  // Runs one or more statements that take no values (schema, pragmas, BEGIN/COMMIT).
  utils::Status Exec(const std::string& sql);

  // Prepares one statement.
  utils::Result<Statement> Prepare(std::string_view sql);

  utils::Status SetBusyTimeout(std::chrono::milliseconds timeout);

  int64_t LastInsertRowId() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;

  // The raw handle, for what this wrapper does not cover.
  sqlite3* Handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text and blob values are copied by SQLite.
  utils::Status BindInt64(int index, int64_t value);
  utils::Status BindDouble(int index, double value);
  utils::Status BindText(int index, std::string_view value);
  utils::Status BindBlob(int index, std::span<const uint8_t> value);
  utils::Status BindNull(int index);

  // One step: true when a row is ready to be read, false when the statement is done.
  utils::Result<bool> Step();
  // Steps until the statement is done (rows are skipped), then resets it so that it can be
  // bound and run again. The bound values stay until they are bound anew or cleared.
  utils::Status Run();
  // Makes the statement ready to run again; bound values stay.
  void Reset();
  void ClearBindings();

  // Columns of the current row, numbered from 0.
  int ColumnCount() const;
  std::string ColumnName(int column) const;
  bool ColumnIsNull(int column) const;
  int64_t ColumnInt64(int column) const;
  double ColumnDouble(int column) const;
  std::string ColumnText(int column) const;
  std::vector<uint8_t> ColumnBlob(int column) const;

  sqlite3_stmt* Handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  utils::Status Check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction that rolls back when it ends without Commit.
class Transaction {
 public:
  // Runs "BEGIN" on `db`, which must outlive the transaction.
  static utils::Result<Transaction> Begin(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits. When COMMIT fails the transaction is still open and is rolled back later.
  utils::Status Commit();
  // Rolls back now; after a commit or an earlier rollback it does nothing.
  utils::Status Rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace sqlite
