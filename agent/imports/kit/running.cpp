#include "agent/imports/kit/running.h"

namespace kit {

utils::Result<std::vector<StoredRecord<repositories::ClumioRunningTask>>> StoredClumioTasks(
    const std::string& connection_id, const std::string& category) {
  auto tasks = repositories::GetClumioRunningTasks(connection_id, category);
  if (!tasks) return utils::Fail(tasks.error());
  std::vector<StoredRecord<repositories::ClumioRunningTask>> out;
  out.reserve(tasks->size());
  for (auto& task : *tasks) {
    const int64_t id = task.Id;
    std::string job = task.TaskId;
    out.push_back({id, std::move(job), std::move(task)});
  }
  return out;
}

utils::Result<std::vector<StoredRecord<repositories::DataProtectorRunningSession>>>
StoredDataProtectorSessions(const std::string& connection_id, const std::string& session_type) {
  auto sessions = repositories::GetDataProtectorRunningSessions(connection_id, session_type);
  if (!sessions) return utils::Fail(sessions.error());
  std::vector<StoredRecord<repositories::DataProtectorRunningSession>> out;
  out.reserve(sessions->size());
  for (auto& session : *sessions) {
    const int64_t id = session.Id;
    std::string job = session.SessionId;
    out.push_back({id, std::move(job), std::move(session)});
  }
  return out;
}

void RunningRecords::Consume(int64_t row_id) {
  std::lock_guard lock(mu_);
  if (marked_.insert(row_id).second) consumed_.push_back(row_id);
}

std::vector<int64_t> RunningRecords::Consumed() const {
  std::lock_guard lock(mu_);
  return consumed_;
}

utils::Status RunningRecords::Deliver(const std::function<utils::Status()>& deliver) {
  if (auto st = deliver(); !st) return st;
  std::vector<int64_t> rows = Consumed();
  std::size_t done = 0;
  utils::Status result;
  for (; done < rows.size(); ++done) {
    result = remove_(rows[done]);
    if (!result) break;
  }
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < done; ++i) marked_.erase(rows[i]);
  consumed_.erase(consumed_.begin(), consumed_.begin() + static_cast<std::ptrdiff_t>(done));
  return result;
}

}  // namespace kit
