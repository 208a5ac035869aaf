#include "agent/repositories/db.h"

#include <chrono>
#include <memory>

#include "agent/variables/variables.h"

namespace repositories {

utils::Result<sqlite::Database*> DBHandle::Conn() {
  if (!db_.IsOpen()) {
    auto db = sqlite::Database::Open(path_);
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

// Prepares `sql` on a fresh handle, lets `bind` bind its values, and hands every row to
// `on_row` until it returns false. The handle is closed on every way out.
utils::Status QueryRows(const std::string& sql, const Binder& bind, const RowHandler& on_row) {
  auto handle = DBConnection();
  if (!handle) return utils::Fail(handle.error());
  auto db = handle->Conn();
  if (!db) return utils::Fail(db.error());
  auto q = (*db)->Prepare(sql);
  if (!q) return utils::Fail(q.error());
  if (bind) {
    if (auto s = bind(*q); !s) return s;
  }
  for (;;) {
    auto row = q->Step();
    if (!row) return utils::Fail(row.error());
    if (!*row || !on_row(*q)) break;
  }
  return {};
}

// Runs one statement that gives no rows on a fresh handle; gives the handle's connection for
// reading what the statement left behind (the new row id).
utils::Result<int64_t> ExecStatement(const std::string& sql, const Binder& bind) {
  auto handle = DBConnection();
  if (!handle) return utils::Fail(handle.error());
  auto db = handle->Conn();
  if (!db) return utils::Fail(db.error());
  auto q = (*db)->Prepare(sql);
  if (!q) return utils::Fail(q.error());
  if (auto s = bind(*q); !s) return utils::Fail(s.error());
  if (auto s = q->Run(); !s) return utils::Fail(s.error());
  return (*db)->LastInsertRowId();
}

}  // namespace repositories
