#include "agent/repositories/db.h"

#include <chrono>
#include <functional>
#include <memory>

#include "agent/variables/variables.h"

namespace repositories {

utils::Result<sqlite::Database*> DBHandle::Conn() {
  if (!db_.IsOpen()) {
    // Owner-only: the file holds the hub's ids of every connection.
    auto db = sqlite::Database::OpenOwnerOnly(path_);
    if (!db) return utils::Fail(db.error());
    if (auto s = db->SetBusyTimeout(std::chrono::milliseconds(kBusyTimeoutMs)); !s) {
      return utils::Fail(s.error());
    }
    db_ = std::move(*db);
  }
  return &db_;
}

utils::Status DBHandle::Close() { return db_.Close(); }

utils::Result<DBHandle> DBConnection() { return DBHandle(variables::InBaseFolder(kDatabaseFile)); }

utils::Error ErrNoRows() { return utils::Error(std::make_shared<NoRowsError>()); }

bool IsNoRows(const utils::Error& err) { return err.As<NoRowsError>() != nullptr; }

namespace {

// Prepares `sql` on a fresh handle and hands the statement, and the connection it belongs to,
// to `use`. The handle is closed on every way out.
utils::Status WithStatement(
    const std::string& sql,
    const std::function<utils::Status(sqlite::Database&, sqlite::Statement&)>& use) {
  auto handle = DBConnection();
  if (!handle) return utils::Fail(handle.error());
  auto db = handle->Conn();
  if (!db) return utils::Fail(db.error());
  auto q = (*db)->Prepare(sql);
  if (!q) return utils::Fail(q.error());
  return use(**db, *q);
}

}  // namespace

// Prepares `sql` on a fresh handle, lets `bind` bind its values, and hands every row to
// `on_row` until it returns false. The handle is closed on every way out.
utils::Status QueryRows(const std::string& sql, const Binder& bind, const RowHandler& on_row) {
  return WithStatement(sql, [&](sqlite::Database&, sqlite::Statement& q) -> utils::Status {
    if (bind) {
      if (auto s = bind(q); !s) return s;
    }
    for (;;) {
      auto row = q.Step();
      if (!row) return utils::Fail(row.error());
      if (!*row || !on_row(q)) break;
    }
    return {};
  });
}

// Runs one statement that gives no rows on a fresh handle; gives the handle's connection for
// reading what the statement left behind (the new row id).
utils::Result<int64_t> ExecStatement(const std::string& sql, const Binder& bind) {
  int64_t id = 0;
  auto st = WithStatement(sql, [&](sqlite::Database& db, sqlite::Statement& q) -> utils::Status {
    if (auto s = bind(q); !s) return s;
    if (auto s = q.Run(); !s) return s;
    id = db.LastInsertRowId();
    return {};
  });
  if (!st) return utils::Fail(st.error());
  return id;
}

}  // namespace repositories
