/*
 * Execute turns the window's dates into the API's form and builds the client, and Run does the
 * import on it. Run reads policies, then backups, then restores, and adds to each task list the
 * stored running tasks that have ended since. Both task steps mark their stored records in one
 * shared RunningRecords, which also makes the final delivery. A failed step returns at once, so
 * the callback is reached only with all three results complete.
 */
#include "agent/imports/clumio/clumioV1/clumio.h"

#include <utility>

#include "agent/http/types/connection_params.h"
#include "agent/imports/clumio/clumioV1/dates.h"
#include "agent/imports/clumio/clumioV1/processors.h"
#include "agent/imports/kit/settings.h"
#include "agent/imports/kit/status_error.h"
#include "agent/repositories/running_jobs.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"

namespace clumioV1 {
namespace {

using utils::Fail;
using utils::Result;

// The ids of the window's tasks that have ended: this run delivers them from the window.
std::set<std::string> EndedIds(const std::vector<Task>& tasks) {
  // Tasks without an EndTime stay out of the set, so a stored task that the window still lists as
  // running is looked up by its id.
  std::set<std::string> ids;
  for (const Task& task : tasks) {
    if (task.EndTime) ids.insert(task.Id);
  }
  return ids;
}

// Both vectors are taken by value so that the tasks are moved, not copied; the window's tasks come
// first and each part keeps its order.
std::vector<Task> Joined(std::vector<Task> window, std::vector<Task> finished) {
  window.insert(window.end(), std::make_move_iterator(finished.begin()),
                std::make_move_iterator(finished.end()));
  return window;
}

}  // namespace

Result<std::vector<Task>> getFinishedTempRunningTasks(const std::string& connectionId,
                                                      ClientInterface& client,
                                                      const std::string& category,
                                                      kit::RunningRecords& running,
                                                      std::set<std::string> delivered) {
  auto stored = kit::StoredClumioTasks(connectionId, category);
  if (!stored) return Fail(utils::WrapErr(stored.error()));

  kit::TakeOptions<repositories::ClumioRunningTask> options;
  // The set becomes part of the options, so it has to be moved in before Take is called.
  options.delivered = std::move(delivered);
  options.drop_unknown = [](const kit::StoredRecord<repositories::ClumioRunningTask>& rec) {
    return "Running task " + rec.record.TaskId + " (" + rec.record.TaskCategory +
           ") is no longer known to the product and was dropped";
  };
  auto taken = running.Take(
      *stored,
      [&client](const repositories::ClumioRunningTask& record) -> Result<kit::LookUp<Task>> {
        auto task = client.FindTask(record.TaskId);
        if (!task) {
          // Only a 404 counts as an answer here: the task is gone, and its record would otherwise
          // be asked for again in each later run. A 500, for example, is returned as an error,
          // which ends Run before Deliver and so leaves the record stored.
          if (kit::StatusOf(task.error()) == 404) return kit::LookUp<Task>::Unknown();
          return Fail(task.error());
        }
        // A task without an EndTime is not returned, and its record waits for a later run.
        if (!task->EndTime) return kit::LookUp<Task>::Running();
        return kit::LookUp<Task>::Finished(std::move(*task));
      },
      options);
  if (!taken) return Fail(taken.error());
  // A member of a local is not moved implicitly on return, so without std::move the whole vector
  // would be copied.
  return std::move(taken->finished);
}

utils::Status Run(const repositories::ToolSetting& tool, ClientInterface& client,
                  const std::string& start, const std::string& end,
                  const imports::SendDataToServer& sendDataToServer) {
  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  // Policies come first because the session processor further down needs both halves of this pair.
  auto policies = client.GetPolicies();
  if (!policies) return Fail(policies.error());
  const std::vector<utils::Policy> policyRecords = PolicyProcessor().Process(policies->second);

  // Every running record this run delivers or drops, deleted once the callback succeeded.
  kit::RunningRecords running(repositories::DeleteClumioRunningTask);

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto backups = client.GetBackupTasks(start, end);
  if (!backups) return Fail(backups.error());
  // EndedIds has to read the window's tasks here, before Joined moves them away below.
  auto endedBackups =
      getFinishedTempRunningTasks(tool.ConnectionId, client, kCategoryBackup, running,
                                  EndedIds(*backups));
  if (!endedBackups) return Fail(endedBackups.error());
  auto sessions = GetJobSessionProcessor(tool, client, policies->second, policies->first)
                      .Process(Joined(std::move(*backups), std::move(*endedBackups)));
  if (!sessions) return Fail(sessions.error());

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  auto restoreTasks = client.GetRestoreTasks(start, end);
  if (!restoreTasks) return Fail(restoreTasks.error());
  // The same steps as for backups, with the other category and the same `running`, so one delivery
  // settles the records of both.
  auto endedRestores =
      getFinishedTempRunningTasks(tool.ConnectionId, client, kCategoryRestore, running,
                                  EndedIds(*restoreTasks));
  if (!endedRestores) return Fail(endedRestores.error());
  auto restores = GetRestoreEvidenceProcessor(tool, client)
                      .Process(Joined(std::move(*restoreTasks), std::move(*endedRestores)));
  if (!restores) return Fail(restores.error());

  // There is no check for empty lists: a window without tasks still calls the callback, with its
  // policies.
  return running.Deliver(
      [&] { return sendDataToServer(*sessions, policyRecords, *restores); });
}

utils::Status Clumio::Execute(repositories::ToolSetting data,
                              const http::RetrieveConnectionParamsResponse& params,
                              const std::string& startDate, const std::string& endDate,
                              const utils::Zone& loc,
                              const imports::SendDataToServer& sendDataToServer) const {
  // Both bounds are converted before the client exists, so a date that cannot be converted costs
  // no request. For example, 2024-05-01T10:00:00-03:00 becomes 2024-05-01T13:00:00Z.
  auto start = convertDateToApiFormat(startDate);
  if (!start) return Fail(start.error());
  auto end = convertDateToApiFormat(endDate);
  if (!end) return Fail(end.error());

  const auto& settings = params.Result.Settings;
  // Run takes the client by reference, so this local has to live until Run returns.
  Client client(Config{.ApiUrl = kit::Setting(settings, "api_url"),
                       .Token = kit::Setting(settings, "token"),
                       .Location = loc});
  return Run(data, client, *start, *end, sendDataToServer);
}

}  // namespace clumioV1
