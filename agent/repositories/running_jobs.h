// Jobs still running at the end of a window, kept in import.db for the next run.
//
// Two fixed stores (Clumio tasks, Data Protector sessions) and a generic store over
// running_jobs for any record type T that has `std::string ToString() const` (its JSON text,
// equal for equal records) and declares its JSON fields, so that json::FromValue decodes it. A
// stored text that is not a JSON object (null, a list, a number) is a decoding error.
//
// The generic read:
//   auto handler = repositories::GetRunningJobs<Rec>(connection_id, RunningJobType::Backup);
//   auto it = handler->Lazy();               // waits while another walk holds the connection
//   while (it->Next()) { auto item = it->Current(); ... item->ID, item->Job ... }
//   it->Close();                             // or let it go; either releases the walk
// Lazy may be called several times on one handler, also from parallel threads: each iterator
// holds the handler's one connection from Lazy until its rows end, it is closed or destroyed,
// and the next Lazy waits for that. A thread must not call Lazy (or Get) on a handler while it
// holds an unfinished iterator of the same handler: it would wait for itself.
//
// An iterator may move between threads: it can be handed to a task of a TaskGroup and closed or
// destroyed there, whichever thread started the walk. What it holds is a pass of the handler's
// walk gate (a flag under the handler's mutex, with a condition variable for the waiters), not
// a lock of a mutex, so any thread may give it back. One iterator is used by one thread at a
// time; handing it over goes through the usual synchronisation (the group's Go and Wait).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "agent/repositories/db.h"
#include "base/error/error.h"

namespace repositories {

enum class RunningJobType : uint8_t { Backup = 0, Restore = 1 };

struct ClumioRunningTask {
  int64_t Id = 0;
  std::string ConnectionId;
  std::string TaskId;
  std::string TaskCategory;

  bool operator==(const ClumioRunningTask&) const = default;
};

struct DataProtectorRunningSession {
  int64_t Id = 0;
  std::string ConnectionId;
  std::string SessionId;
  std::string SessionName;
  std::string SessionType;

  bool operator==(const DataProtectorRunningSession&) const = default;
};

// Inserts the task unless an equal row is there (its Id is not used).
utils::Status AddClumioRunningTask(const ClumioRunningTask& task);
utils::Result<std::vector<ClumioRunningTask>> GetClumioRunningTasks(
    const std::string& connection_id, const std::string& task_category);
utils::Status DeleteClumioRunningTask(int64_t id);

// Inserts the session unless an equal row is there (its Id is not used).
utils::Status AddDataProtectorRunningSession(const DataProtectorRunningSession& session);
utils::Result<std::vector<DataProtectorRunningSession>> GetDataProtectorRunningSessions(
    const std::string& connection_id, const std::string& session_type);
utils::Status DeleteDataProtectorRunningSession(int64_t id);

// Deletes one running_jobs row; an id that matches no row is no error.
utils::Status DeleteRunningJob(int64_t id);

// The non-template half of the generic store.
namespace detail {

inline constexpr const char* kRunningJobsQuery =
    "SELECT id, connection_id, data FROM running_jobs WHERE connection_id = ? AND type = ?";

utils::Status InsertRunningJob(const std::string& connection_id, RunningJobType type,
                               const std::string& data);

// What a handler and its iterators share: the one connection, the gate that lets one walk at a
// time use it, and the query's arguments. The connection is used only by the holder of the
// gate's pass.
struct HandlerState {
  // Waits until no walk holds the gate, then holds it.
  void Enter() {
    std::unique_lock<std::mutex> lock(mu);
    walk_ended.wait(lock, [this] { return !busy; });
    busy = true;
  }
  // Gives the gate back; any thread may call it for the holder.
  void Leave() {
    {
      std::lock_guard<std::mutex> lock(mu);
      busy = false;
    }
    walk_ended.notify_one();
  }

  std::mutex mu;  // guards `busy` only, and is never held across a statement
  std::condition_variable walk_ended;
  bool busy = false;
  DBHandle handle;
  std::string connection_id;
  RunningJobType type;

  HandlerState(DBHandle h, std::string c, RunningJobType t)
      : handle(std::move(h)), connection_id(std::move(c)), type(t) {}
};

// A held pass of a handler's gate: movable, given back once, on whatever thread it ends.
class WalkPass {
 public:
  WalkPass() = default;
  explicit WalkPass(HandlerState& state) : state_(&state) { state.Enter(); }
  WalkPass(WalkPass&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  WalkPass& operator=(WalkPass&& other) noexcept {
    if (this != &other) {
      Release();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  WalkPass(const WalkPass&) = delete;
  WalkPass& operator=(const WalkPass&) = delete;
  ~WalkPass() { Release(); }

  void Release() {
    if (state_) std::exchange(state_, nullptr)->Leave();
  }

 private:
  HandlerState* state_ = nullptr;
};

// Runs the query on the state's connection; the caller holds the state's gate. On failure the
// connection is closed.
utils::Result<sqlite::Statement> RunQuery(HandlerState& state);

// The error for a stored text that is valid JSON but not an object (null included).
utils::Error NotAnObject(const json::Value& value);

// Decodes one stored `data` text: it must be a JSON object.
template <class T>
utils::Result<T> DecodeJob(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed) return utils::Fail(parsed.error());
  if (!parsed->is_object()) return utils::Fail(NotAnObject(*parsed));
  T job{};
  if (auto st = json::FromValue(*parsed, job); !st) return utils::Fail(st.error());
  return job;
}

}  // namespace detail

template <class T>
struct JobResult {
  T Job{};
  int64_t ID = 0;
};

template <class T>
class JobIterator {
 public:
  JobIterator(JobIterator&&) noexcept = default;
  JobIterator& operator=(JobIterator&& other) noexcept {
    if (this != &other) {
      Release();  // before the old state may go away
      state_ = std::move(other.state_);
      pass_ = std::move(other.pass_);
      rows_ = std::move(other.rows_);
      current_ = std::move(other.current_);
      err_ = std::move(other.err_);
    }
    return *this;
  }
  ~JobIterator() { Release(); }

  // Moves to the next row and decodes it: true when a record is ready; false at the end of
  // the rows (which releases them) and when a row can't be read or decoded (the error is kept).
  bool Next() {
    if (!rows_ || err_) return false;
    auto row = rows_->Step();
    if (!row) {
      err_ = row.error();
      current_.reset();
      Release();
      return false;
    }
    if (!*row) {
      current_.reset();
      Release();
      return false;
    }
    auto job = detail::DecodeJob<T>(rows_->ColumnText(2));
    if (!job) {
      err_ = job.error();
      current_.reset();
      Release();
      return false;
    }
    current_ = JobResult<T>{std::move(*job), rows_->ColumnInt64(0)};
    return true;
  }

  // The current row; the error that ended the walk; or "no current item available".
  utils::Result<JobResult<T>> Current() const {
    if (err_) return utils::Fail(err_);
    if (!current_) return utils::Fail("no current item available");
    return *current_;
  }

  // Releases this walk's rows (the handler's connection stays open for further walks).
  utils::Status Close() {
    Release();
    return {};
  }

 private:
  template <class>
  friend class JobsHandler;
  JobIterator(std::shared_ptr<detail::HandlerState> state, detail::WalkPass pass,
              sqlite::Statement rows)
      : state_(std::move(state)), pass_(std::move(pass)), rows_(std::move(rows)) {}

  void Release() {
    rows_.reset();  // finalise the statement before the gate lets another walk in
    pass_.Release();
  }

  // Declared before the pass, so the state outlives it.
  std::shared_ptr<detail::HandlerState> state_;
  detail::WalkPass pass_;
  std::optional<sqlite::Statement> rows_;
  std::optional<JobResult<T>> current_;
  utils::Error err_;
};

template <class T>
class JobsHandler {
 public:
  // Reads every row at once: row id to record. The first failure (query, read, decode) gives
  // no map. The connection is closed before returning.
  utils::Result<std::map<int64_t, T>> Get() {
    detail::WalkPass pass(*state_);
    std::map<int64_t, T> jobs;
    utils::Error err;
    {
      auto rows = detail::RunQuery(*state_);
      if (!rows) return utils::Fail(rows.error());
      for (;;) {
        auto row = rows->Step();
        if (!row) {
          err = row.error();
          break;
        }
        if (!*row) break;
        auto job = detail::DecodeJob<T>(rows->ColumnText(2));
        if (!job) {
          err = job.error();
          break;
        }
        jobs.emplace(rows->ColumnInt64(0), std::move(*job));
      }
    }
    auto closed = state_->handle.Close();
    if (err) return utils::Fail(err);
    if (!closed) return utils::Fail(closed.error());
    return jobs;
  }

  // Starts a walk over the rows; waits while another walk of this handler holds the connection.
  utils::Result<JobIterator<T>> Lazy() {
    detail::WalkPass pass(*state_);
    auto rows = detail::RunQuery(*state_);
    if (!rows) return utils::Fail(rows.error());
    return JobIterator<T>(state_, std::move(pass), std::move(*rows));
  }

  // Closes the handler's connection (after the walk in progress, if any, ends).
  utils::Status Close() {
    detail::WalkPass pass(*state_);
    return state_->handle.Close();
  }

 private:
  template <class U>
  friend utils::Result<JobsHandler<U>> GetRunningJobs(const std::string&, RunningJobType);
  explicit JobsHandler(std::shared_ptr<detail::HandlerState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::HandlerState> state_;
};

// Stores the record's JSON text unless an equal row is there.
template <class T>
utils::Status AddRunningJob(const std::string& connection_id, RunningJobType type, const T& job) {
  return detail::InsertRunningJob(connection_id, type, job.ToString());
}

// A handler over one connection's running records of one type; nothing runs yet.
template <class T>
utils::Result<JobsHandler<T>> GetRunningJobs(const std::string& connection_id,
                                             RunningJobType type) {
  auto handle = DBConnection();
  if (!handle) return utils::Fail(handle.error());
  return JobsHandler<T>(
      std::make_shared<detail::HandlerState>(std::move(*handle), connection_id, type));
}

}  // namespace repositories
