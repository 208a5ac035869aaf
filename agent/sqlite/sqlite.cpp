/*
 * Wraps SQLite connections, prepared statements and transactions in move-only owners that close,
 * finalise or roll back when they end. A Database opens the connection and prepares Statements,
 * which are bound, stepped, read and reset; a Transaction sends BEGIN, COMMIT and ROLLBACK through
 * the Database it points to. Failures become a SqliteError holding a result code and a text copied
 * at once, since SQLite keeps only the message of the latest call on a connection.
 */
#include "agent/sqlite/sqlite.h"

#include <sys/stat.h>

#include <climits>
#include <memory>
#include <utility>

#include "base/utils/files.h"

namespace sqlite {
namespace {

// SQLite's message for `rc`: the connection's own message when it belongs to this failure,
// else the generic text of the code.
utils::Error MakeError(sqlite3* db, int rc) {
  std::string message;
  // Only the low byte, the primary code, is compared, because one side may be extended: 2067
  // (unique constraint) & 0xff is 19, the plain constraint code.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    message = sqlite3_errmsg(db);
  } else {
    message = sqlite3_errstr(rc);
  }
  return utils::Error(std::make_shared<SqliteError>(rc, std::move(message)));
}

}  // namespace

int CodeOf(const utils::Error& err) {
  const SqliteError* e = err.As<SqliteError>();
  return e ? e->Code() : SQLITE_OK;
}

// ---- Database ----

utils::Result<Database> Database::Open(const std::string& path, int flags) {
  // c_str() ends at the first NUL for SQLite, so "a\0b" would open the file "a" instead.
  if (path.find('\0') != std::string::npos) {
    return utils::Fail(
        utils::Error(std::make_shared<SqliteError>(SQLITE_CANTOPEN, "path holds a NUL byte")));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Built before the close, because the message is read from the handle.
    utils::Error err = MakeError(db, rc);
    sqlite3_close_v2(db);  // a handle is returned even on failure
    return utils::Fail(std::move(err));
  }
  // From here on codes are extended, so a caller of CodeOf sees 2067 rather than 19 and must mask
  // with 0xff to compare primary codes.
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

utils::Result<Database> Database::OpenOwnerOnly(const std::string& path, int flags) {
  // An in-memory or temporary (empty path) database has no named file to narrow; a path with a NUL
  // goes on to Open, which refuses it.
  if (path.find('\0') != std::string::npos || path.empty() || path == ":memory:") {
    return Open(path, flags);
  }
  const bool create = (flags & SQLITE_OPEN_CREATE) != 0;
  if (auto s = utils::MakeOwnerOnly(path, create); !s) {
    // Tells two failures apart: no reachable file gives SQLITE_CANTOPEN, a file whose mode could
    // not be set gives SQLITE_PERM.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // Not there and not to be made (a missing folder, say): SQLite's own word for it.
      return utils::Fail(utils::Error(
          std::make_shared<SqliteError>(SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN))));
    }
    return utils::Fail(utils::Error(std::make_shared<SqliteError>(SQLITE_PERM, s.error().Text())));
  }
  // Done before Open, so that SQLite does not start using leftover files while they still grant
  // more.
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    if (auto s = utils::MakeOwnerOnly(path + side, false); !s) {
      return utils::Fail(
          utils::Error(std::make_shared<SqliteError>(SQLITE_PERM, s.error().Text())));
    }
  }
  return Open(path, flags);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  // Without this check a self-move would close the connection it is meant to keep.
  if (this != &other) {
    (void)Close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { (void)Close(); }

utils::Status Database::Close() {
  if (db_ == nullptr) return {};
  // Cleared before the close, so neither a second Close nor the destructor can pass the same
  // handle again.
  sqlite3* db = std::exchange(db_, nullptr);
  int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return utils::Fail(MakeError(nullptr, rc));
  return {};
}

utils::Status Database::Exec(const std::string& sql) {
  if (db_ == nullptr) return utils::Fail(MakeError(nullptr, SQLITE_MISUSE));
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // SQLite allocates `msg`, so it is copied and then freed with sqlite3_free; it can be null, in
    // which case the code's generic text serves.
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return utils::Fail(utils::Error(std::make_shared<SqliteError>(rc, std::move(text))));
  }
  return {};
}

utils::Result<Statement> Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) return utils::Fail(MakeError(nullptr, SQLITE_MISUSE));
  // The length is passed as an int. A size of 2147483648 would turn negative, which SQLite takes
  // as "read up to the NUL", and a string_view need not have one.
  if (sql.size() > static_cast<size_t>(INT_MAX))
    return utils::Fail(MakeError(nullptr, SQLITE_TOOBIG));
  sqlite3_stmt* stmt = nullptr;
  // Compiles the first statement only and drops the tail: "SELECT 1; SELECT 2" prepares just
  // SELECT 1.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return utils::Fail(MakeError(db_, rc));
  }
  if (stmt == nullptr) {  // only blanks or comments
    return utils::Fail(
        utils::Error(std::make_shared<SqliteError>(SQLITE_MISUSE, "empty statement")));
  }
  // The statement keeps the raw connection, not this object, so moving the Database does not
  // disturb it.
  return Statement(db_, stmt);
}

utils::Status Database::SetBusyTimeout(std::chrono::milliseconds timeout) {
  if (db_ == nullptr) return utils::Fail(MakeError(nullptr, SQLITE_MISUSE));
  auto ms = timeout.count();
  // Clamps to the int range: -5 becomes 0, which means no waiting, and 3000000000 becomes
  // 2147483647.
  if (ms < 0) ms = 0;
  if (ms > INT_MAX) ms = INT_MAX;
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms));
  if (rc != SQLITE_OK) return utils::Fail(MakeError(db_, rc));
  return {};
}

int64_t Database::LastInsertRowId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

int64_t Database::Changes() const { return db_ ? sqlite3_changes(db_) : 0; }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalising null does nothing, so an empty target needs no check.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Must directly follow the bind call, while the connection's message still belongs to it.
utils::Status Statement::Check(int rc) const {
  if (rc != SQLITE_OK) return utils::Fail(MakeError(db_, rc));
  return {};
}

utils::Status Statement::BindInt64(int index, int64_t value) {
  // A default-made or moved-from statement is reported as misuse; the other binds and Step do the
  // same.
  if (stmt_ == nullptr) return utils::Fail(MakeError(nullptr, SQLITE_MISUSE));
  return Check(sqlite3_bind_int64(stmt_, index, value));
}

utils::Status Statement::BindDouble(int index, double value) {
  if (stmt_ == nullptr) return utils::Fail(MakeError(nullptr, SQLITE_MISUSE));
  return Check(sqlite3_bind_double(stmt_, index, value));
}

utils::Status Statement::BindText(int index, std::string_view value) {
  if (stmt_ == nullptr) return utils::Fail(MakeError(nullptr, SQLITE_MISUSE));
  // A null pointer would bind NULL; the empty text must stay a text.
  const char* data = value.empty() ? "" : value.data();
  // The length is given, so NUL bytes inside the text are kept; SQLITE_TRANSIENT makes SQLite copy
  // it before the call returns.
  return Check(
      sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

utils::Status Statement::BindBlob(int index, std::span<const uint8_t> value) {
  if (stmt_ == nullptr) return utils::Fail(MakeError(nullptr, SQLITE_MISUSE));
  // An empty span may hold a null pointer, which would bind NULL; a zero-length zeroblob stays a
  // blob.
  if (value.empty()) return Check(sqlite3_bind_zeroblob(stmt_, index, 0));
  return Check(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

utils::Status Statement::BindNull(int index) {
  if (stmt_ == nullptr) return utils::Fail(MakeError(nullptr, SQLITE_MISUSE));
  return Check(sqlite3_bind_null(stmt_, index));
}

utils::Result<bool> Statement::Step() {
  if (stmt_ == nullptr) return utils::Fail(MakeError(nullptr, SQLITE_MISUSE));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return utils::Fail(MakeError(db_, rc));
}

utils::Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) {
      // The error text was already copied in Step. The reset is needed here too, since SQLite
      // refuses to bind to a statement that is still in progress.
      Reset();
      return utils::Fail(row.error());
    }
    if (!*row) break;
  }
  Reset();
  return {};
}

void Statement::Reset() {
  // The return code is ignored because it repeats the failure of the last step, which Step has
  // reported.
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

void Statement::ClearBindings() {
  if (stmt_ != nullptr) sqlite3_clear_bindings(stmt_);
}

int Statement::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::ColumnName(int column) const {
  const char* name = stmt_ ? sqlite3_column_name(stmt_, column) : nullptr;
  return name ? name : "";
}

bool Statement::ColumnIsNull(int column) const {
  return stmt_ == nullptr || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::ColumnInt64(int column) const {
  return stmt_ ? sqlite3_column_int64(stmt_, column) : 0;
}

double Statement::ColumnDouble(int column) const {
  return stmt_ ? sqlite3_column_double(stmt_, column) : 0.0;
}

std::string Statement::ColumnText(int column) const {
  if (stmt_ == nullptr) return {};
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // Asked after the text call, which may convert the value: the integer 42 becomes "42" and the
  // size is then 2.
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::vector<uint8_t> Statement::ColumnBlob(int column) const {
  if (stmt_ == nullptr) return {};
  const void* blob = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  // SQLite gives a null pointer for an empty blob as well as for NULL; both come back empty, and
  // ColumnIsNull, called before the read, tells them apart.
  if (blob == nullptr || size <= 0) return {};
  const auto* p = static_cast<const uint8_t*>(blob);
  return std::vector<uint8_t>(p, p + size);
}

// ---- Transaction ----

utils::Result<Transaction> Transaction::Begin(Database& db) {
  // SQLite does not nest BEGIN, so this fails while another transaction is open on `db`. The
  // result points to the Database object, which must therefore stay where it is.
  if (auto s = db.Exec("BEGIN"); !s) return utils::Fail(s.error());
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() { (void)Rollback(); }

utils::Status Transaction::Commit() {
  if (db_ == nullptr) return {};
  // db_ is cleared only once COMMIT succeeds, so after a failure Commit can be tried again or the
  // destructor rolls back.
  if (auto s = db_->Exec("COMMIT"); !s) return s;
  db_ = nullptr;
  return {};
}

utils::Status Transaction::Rollback() {
  if (db_ == nullptr) return {};
  // Cleared first, so the rollback is tried once, even if it fails.
  Database* db = std::exchange(db_, nullptr);
  // SQLite may already have rolled back on its own (after some errors); then there is no
  // transaction left to end.
  if (sqlite3_get_autocommit(db->Handle()) != 0) return {};
  return db->Exec("ROLLBACK");
}

}  // namespace sqlite
