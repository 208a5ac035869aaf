// The running-record flow: jobs that were still running when an earlier window was read are
// kept in import.db (agent/repositories/running_jobs.h) and looked at again in every later run,
// delivered once they have ended, and their rows deleted only after the run's completion
// callback succeeded.
//
//   kit::RunningRecords running(repositories::DeleteClumioRunningTask);
//   auto stored = kit::StoredClumioTasks(tool.ConnectionId, "BACKUP");
//   if (!stored) return utils::Fail(stored.error());
//   auto taken = running.Take(*stored, [&](const repositories::ClumioRunningTask& r)
//       -> utils::Result<kit::LookUp<Task>> {
//     auto task = client.FindTask(r.TaskId);
//     if (!task) return utils::Fail(task.error());
//     if (task->EndTime.empty()) return kit::LookUp<Task>::Running();
//     return kit::LookUp<Task>::Finished(*task);
//   });
//   if (!taken) return utils::Fail(taken.error());
//   ... process the window's tasks, then taken->finished; new running tasks are stored with
//   ... repositories::AddClumioRunningTask (AddRunningJob, ...) as they are met ...
//   return running.Deliver([&] { return sendDataToServer(sessions, policies, restores); });
//
// One RunningRecords serves a whole run: its rows are deleted in the order they were taken
// (backup rows first when the run takes them first), with the one delete operation of the
// store the importer uses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/repositories/running_jobs.h"
#include "agent/utils/logs.h"
#include "base/error/error.h"

namespace kit {

// What the product says of the job behind a stored running record.
enum class JobState {
  Running,   // still running: the record stays for a later run
  Finished,  // ended: delivered now, its record deleted after the delivery
  Unknown,   // the product no longer knows it: kept, or dropped when the importer says so
};

// The answer of a look-up: the state and, for a finished job, the product's record of it.
template <class Item>
struct LookUp {
  JobState state = JobState::Running;
  std::optional<Item> item;

  static LookUp Finished(Item item) { return {JobState::Finished, std::move(item)}; }
  static LookUp Running() { return {JobState::Running, std::nullopt}; }
  static LookUp Unknown() { return {JobState::Unknown, std::nullopt}; }
};

// One stored running record: the row id that its store deletes by, the product's id of its
// job (what "delivered once" compares), and the record as the store gave it.
template <class Row>
struct StoredRecord {
  int64_t row_id = 0;
  std::string job_id;
  Row record;
};

// The Clumio tasks of a connection and category, in the store's order; job id = TaskId.
utils::Result<std::vector<StoredRecord<repositories::ClumioRunningTask>>> StoredClumioTasks(
    const std::string& connection_id, const std::string& category);

// The Data Protector sessions of a connection and session type, in the store's order;
// job id = SessionId.
utils::Result<std::vector<StoredRecord<repositories::DataProtectorRunningSession>>>
StoredDataProtectorSessions(const std::string& connection_id, const std::string& session_type);

// The running_jobs records of a connection and type, in row id order (GetRunningJobs, then
// Get); `job_id(const T&)` gives a record's job id as text. Errors of the store as they come.
template <class T, class JobIdFn>
utils::Result<std::vector<StoredRecord<T>>> StoredJobs(const std::string& connection_id,
                                                       repositories::RunningJobType type,
                                                       JobIdFn&& job_id) {
  auto handler = repositories::GetRunningJobs<T>(connection_id, type);
  if (!handler) return utils::Fail(handler.error());
  auto jobs = handler->Get();
  if (!jobs) return utils::Fail(jobs.error());
  std::vector<StoredRecord<T>> out;
  out.reserve(jobs->size());
  for (auto& [id, job] : *jobs) {
    std::string key = job_id(static_cast<const T&>(job));
    out.push_back({id, std::move(key), std::move(job)});
  }
  return out;
}

template <class Row>
struct TakeOptions {
  // Job ids that this run delivers from its own window: a stored record of one of them is
  // not looked up nor delivered again; its row is deleted after the delivery.
  std::set<std::string> delivered;
  // Empty: a record whose job the product does not know stays for a later run. Otherwise the
  // record is dropped (its row deleted after the delivery, like a finished one) and the text
  // this gives is recorded as a warning of the run (AddLog) when the record is met, so before
  // the delivery: word it as what the run does, not as done.
  std::function<std::string(const StoredRecord<Row>&)> drop_unknown;
};

// What Take found, each list in the stored order.
template <class Item>
struct Taken {
  std::vector<Item> finished;          // the ended jobs to deliver, each job id once
  std::vector<int64_t> finished_rows;  // their rows (every row of each such job id)
  std::vector<int64_t> running_rows;   // rows kept: their jobs still run
  std::vector<int64_t> unknown_rows;   // rows of jobs the product did not know
};

namespace detail {
template <class R>
struct LookUpItem;
template <class Item>
struct LookUpItem<utils::Result<LookUp<Item>>> {
  using type = Item;
};
}  // namespace detail

class RunningRecords {
 public:
  // `remove` deletes one stored row by its id (DeleteClumioRunningTask,
  // DeleteDataProtectorRunningSession, DeleteRunningJob).
  using Remove = std::function<utils::Status(int64_t row_id)>;
  explicit RunningRecords(Remove remove) : remove_(std::move(remove)) {}

  // Looks the stored records up one by one, in order, with `look_up(const Row&)`, which gives a
  // utils::Result<LookUp<Item>>. A job id met before in the same call is not asked again: its
  // row follows the first answer, and a finished job is delivered once. The first failed
  // look-up ends the step with that error, and nothing of this call is marked for deletion.
  // Otherwise the rows of finished jobs (and of dropped unknown ones) are marked for deletion
  // after the delivery.
  template <class Row, class LookUpFn>
  auto Take(const std::vector<StoredRecord<Row>>& stored, LookUpFn&& look_up,
            const TakeOptions<Row>& options = {})
      -> utils::Result<
          Taken<typename detail::LookUpItem<std::invoke_result_t<LookUpFn&, const Row&>>::type>> {
    using Item =
        typename detail::LookUpItem<std::invoke_result_t<LookUpFn&, const Row&>>::type;
    Taken<Item> taken;
    std::vector<int64_t> to_delete;
    std::map<std::string, JobState> seen;
    for (const auto& rec : stored) {
      if (options.delivered.contains(rec.job_id)) {
        taken.finished_rows.push_back(rec.row_id);
        to_delete.push_back(rec.row_id);
        continue;
      }
      JobState state;
      if (auto it = seen.find(rec.job_id); it != seen.end()) {
        state = it->second;
      } else {
        auto answer = look_up(static_cast<const Row&>(rec.record));
        if (!answer) return utils::Fail(answer.error());
        state = answer->state;
        if (state == JobState::Finished) {
          if (!answer->item) {
            return utils::Fail("running record look-up: a finished job without its record");
          }
          taken.finished.push_back(std::move(*answer->item));
        }
        seen.emplace(rec.job_id, state);
      }
      switch (state) {
        case JobState::Finished:
          taken.finished_rows.push_back(rec.row_id);
          to_delete.push_back(rec.row_id);
          break;
        case JobState::Running:
          taken.running_rows.push_back(rec.row_id);
          break;
        case JobState::Unknown:
          taken.unknown_rows.push_back(rec.row_id);
          if (options.drop_unknown) {
            utils::AddLog(options.drop_unknown(rec), utils::LogLevel::Warning);
            to_delete.push_back(rec.row_id);
          }
          break;
      }
    }
    for (int64_t id : to_delete) Consume(id);
    return taken;
  }

  // Marks one stored row for deletion after the delivery; a row marked before keeps its place.
  // Safe from parallel tasks (the family walks of an importer mark the rows they consumed).
  void Consume(int64_t row_id);

  // The rows marked and not yet deleted, in the order they were marked.
  std::vector<int64_t> Consumed() const;

  // Calls `deliver` (the completion callback) once. Its error is returned unchanged and no row
  // is deleted. After it succeeded the marked rows are deleted one by one, in order; the first
  // failed deletion is returned at once and it and the rows after it stay marked (and stored).
  utils::Status Deliver(const std::function<utils::Status()>& deliver);

 private:
  Remove remove_;
  mutable std::mutex mu_;
  std::vector<int64_t> consumed_;
  std::set<int64_t> marked_;
};

}  // namespace kit
