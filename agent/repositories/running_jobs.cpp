#include "agent/repositories/running_jobs.h"

namespace repositories {
namespace {

utils::Status Exec(const char* sql, const Binder& bind) {
  auto r = ExecStatement(sql, bind);
  if (!r) return utils::Fail(r.error());
  return {};
}

utils::Status BindAll(std::initializer_list<utils::Status> results) {
  for (const auto& s : results) {
    if (!s) return s;
  }
  return {};
}

}  // namespace

utils::Status AddClumioRunningTask(const ClumioRunningTask& task) {
  return Exec(
      "INSERT OR IGNORE INTO clumio_running_tasks (connection_id, task_id, task_category) "
      "VALUES (?, ?, ?)",
      [&](sqlite::Statement& q) {
        return BindAll({q.BindText(1, task.ConnectionId), q.BindText(2, task.TaskId),
                        q.BindText(3, task.TaskCategory)});
      });
}

utils::Result<std::vector<ClumioRunningTask>> GetClumioRunningTasks(
    const std::string& connection_id, const std::string& task_category) {
  std::vector<ClumioRunningTask> list;
  auto s = QueryRows(
      "SELECT id, connection_id, task_id, task_category FROM clumio_running_tasks WHERE "
      "connection_id = ? AND task_category = ?",
      [&](sqlite::Statement& q) {
        return BindAll({q.BindText(1, connection_id), q.BindText(2, task_category)});
      },
      [&](const sqlite::Statement& q) {
        list.push_back({q.ColumnInt64(0), q.ColumnText(1), q.ColumnText(2), q.ColumnText(3)});
        return true;
      });
  if (!s) return utils::Fail(s.error());
  return list;
}

utils::Status DeleteClumioRunningTask(int64_t id) {
  return Exec("DELETE FROM clumio_running_tasks WHERE id = ?",
              [&](sqlite::Statement& q) { return q.BindInt64(1, id); });
}

utils::Status AddDataProtectorRunningSession(const DataProtectorRunningSession& session) {
  return Exec(
      "INSERT OR IGNORE INTO data_protector_running_sessions (connection_id, session_id, "
      "session_name, session_type) VALUES (?, ?, ?, ?)",
      [&](sqlite::Statement& q) {
        return BindAll({q.BindText(1, session.ConnectionId), q.BindText(2, session.SessionId),
                        q.BindText(3, session.SessionName), q.BindText(4, session.SessionType)});
      });
}

utils::Result<std::vector<DataProtectorRunningSession>> GetDataProtectorRunningSessions(
    const std::string& connection_id, const std::string& session_type) {
  std::vector<DataProtectorRunningSession> list;
  auto s = QueryRows(
      "SELECT id, connection_id, session_id, session_name, session_type FROM "
      "data_protector_running_sessions WHERE connection_id = ? AND session_type = ?",
      [&](sqlite::Statement& q) {
        return BindAll({q.BindText(1, connection_id), q.BindText(2, session_type)});
      },
      [&](const sqlite::Statement& q) {
        list.push_back(
            {q.ColumnInt64(0), q.ColumnText(1), q.ColumnText(2), q.ColumnText(3), q.ColumnText(4)});
        return true;
      });
  if (!s) return utils::Fail(s.error());
  return list;
}

utils::Status DeleteDataProtectorRunningSession(int64_t id) {
  return Exec("DELETE FROM data_protector_running_sessions WHERE id = ?",
              [&](sqlite::Statement& q) { return q.BindInt64(1, id); });
}

utils::Status DeleteRunningJob(int64_t id) {
  return Exec("DELETE FROM running_jobs WHERE id = ?",
              [&](sqlite::Statement& q) { return q.BindInt64(1, id); });
}

namespace detail {

utils::Status InsertRunningJob(const std::string& connection_id, RunningJobType type,
                               const std::string& data) {
  return Exec("INSERT OR IGNORE INTO running_jobs (connection_id, type, data) VALUES (?, ?, ?)",
              [&](sqlite::Statement& q) {
                return BindAll({q.BindText(1, connection_id),
                                q.BindInt64(2, static_cast<int64_t>(type)), q.BindText(3, data)});
              });
}

utils::Result<sqlite::Statement> RunQuery(HandlerState& state) {
  auto fail = [&](utils::Error err) -> utils::Result<sqlite::Statement> {
    (void)state.handle.Close();
    return utils::Fail(std::move(err));
  };
  auto db = state.handle.Conn();
  if (!db) return fail(db.error());
  auto q = (*db)->Prepare(kRunningJobsQuery);
  if (!q) return fail(q.error());
  if (auto s = BindAll(
          {q->BindText(1, state.connection_id), q->BindInt64(2, static_cast<int64_t>(state.type))});
      !s) {
    q = sqlite::Statement();
    return fail(s.error());
  }
  return std::move(*q);
}

utils::Error NotAnObject(const json::Value& value) {
  return json::TypeError(value, "object");
}

}  // namespace detail
}  // namespace repositories
