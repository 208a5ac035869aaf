// The handle on import.db that every repository operation takes.
//
// A handle holds at most one open connection. Getting a handle does not touch the file; the
// file is opened (and created when absent) by the handle's first statement. The caller owns the
// handle and closes it (or lets it go) before it returns. The file and its journals are its
// owner's alone (0600, also when the file was wider before).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/sqlite/sqlite.h"
#include "base/error/error.h"

namespace repositories {

// The name of the local state database in the base folder.
inline constexpr const char* kDatabaseFile = "import.db";

// How long a statement waits for another connection's lock on the file.
inline constexpr int kBusyTimeoutMs = 5000;

class DBHandle {
 public:
  explicit DBHandle(std::string path) : path_(std::move(path)) {}
  DBHandle(DBHandle&&) noexcept = default;
  DBHandle& operator=(DBHandle&&) noexcept = default;

  const std::string& Path() const { return path_; }

  // The open connection, opened now when it is not open yet.
  utils::Result<sqlite::Database*> Conn();

  // Closes the connection; a later Conn() opens it again.
  utils::Status Close();

 private:
  std::string path_;
  sqlite::Database db_;
};

// A handle on import.db in the base folder.
utils::Result<DBHandle> DBConnection();

// Binds a statement's values.
using Binder = std::function<utils::Status(sqlite::Statement&)>;
// Reads one row; gives false to stop reading.
using RowHandler = std::function<bool(const sqlite::Statement&)>;

// Runs `sql` on a handle of its own: `bind` (may be empty) binds its values, and every row goes
// to `on_row` until it gives false. Rows and handle are closed on every way out.
utils::Status QueryRows(const std::string& sql, const Binder& bind, const RowHandler& on_row);

// Runs one statement that gives no rows on a handle of its own; gives the last inserted row id.
utils::Result<int64_t> ExecStatement(const std::string& sql, const Binder& bind);

// The error of a single-row read that found no row.
class NoRowsError final : public utils::ErrorBase {
 public:
  std::string Text() const override { return "sql: no rows in result set"; }
};
utils::Error ErrNoRows();
bool IsNoRows(const utils::Error& err);

}  // namespace repositories
