#include "agent/imports/druva/druvaV1/druva.h"

#include <algorithm>
#include <set>
#include <vector>

#include "agent/http/types/connection_params.h"
#include "agent/imports/druva/druvaV1/api/handlers/handler.h"
#include "agent/imports/druva/druvaV1/jobsession_processor.h"
#include "agent/imports/druva/druvaV1/restore_processor.h"
#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/running.h"
#include "agent/imports/kit/settings.h"
#include "agent/repositories/running_jobs.h"
#include "agent/utils/logs.h"

namespace druvaV1 {
namespace {

using repositories::RunningJobType;

// The stored rows of one kind, looked up in their stored windows: the finished records to
// deliver and the rows to delete after the delivery (finished and dropped ones).
template <class Item, class FindFn>
utils::Result<std::vector<Item>> TakeStored(const std::string& connectionId, RunningJobType type,
                                            api::handlers::ApiHandler& handler, FindFn find,
                                            const char* noun, JobKeys& keys,
                                            std::vector<kit::StoredRecord<RunningJobSession>>& rows,
                                            std::set<int64_t>& toDelete) {
  auto stored = kit::StoredJobs<RunningJobSession>(
      connectionId, type, [](const RunningJobSession& r) { return JobKey(r.Endpoint, r.JobId); });
  if (!stored) return utils::Fail(stored.error());
  rows = std::move(*stored);
  for (const auto& r : rows) keys.stored.insert(r.job_id);

  kit::RunningRecords scratch([](int64_t) -> utils::Status { return {}; });
  kit::TakeOptions<RunningJobSession> options;
  options.drop_unknown = [&](const kit::StoredRecord<RunningJobSession>& rec) {
    const bool known = handler.Endpoint(rec.record.Endpoint) != nullptr;
    return std::string("Running ") + noun + " " + std::to_string(rec.record.JobId) + " (" +
           rec.record.Endpoint + ") " +
           (known ? "is no longer known to the product and was dropped"
                  : "names an unknown workload and was dropped");
  };
  auto taken = scratch.Take(
      rows,
      [&](const RunningJobSession& r) -> utils::Result<kit::LookUp<Item>> {
        auto client = handler.Endpoint(r.Endpoint);
        if (!client) return kit::LookUp<Item>::Unknown();
        auto found = find(*client, r);
        if (!found) {
          if (api::endpoints::IsNotFound(found.error())) return kit::LookUp<Item>::Unknown();
          return utils::Fail(found.error());
        }
        if (found->EndTime.empty()) return kit::LookUp<Item>::Running();
        return kit::LookUp<Item>::Finished(std::move(*found));
      },
      options);
  if (!taken) return utils::Fail(taken.error());
  toDelete.insert(taken->finished_rows.begin(), taken->finished_rows.end());
  toDelete.insert(taken->unknown_rows.begin(), taken->unknown_rows.end());
  return std::move(taken->finished);
}

template <class Item>
void MarkDelivered(const std::vector<Item>& list, JobKeys& keys, int64_t Item::*id) {
  for (const auto& item : list) {
    if (!item.EndTime.empty()) keys.delivered.insert(JobKey(item.Endpoint, item.*id));
  }
}

void DeleteRowsOfDelivered(const std::vector<kit::StoredRecord<RunningJobSession>>& rows,
                           const JobKeys& keys, std::set<int64_t>& toDelete) {
  for (const auto& r : rows) {
    if (keys.delivered.contains(r.job_id)) toDelete.insert(r.row_id);
  }
}

}  // namespace

utils::Result<std::string> convertDateToApiFormat(const std::string& date) {
  return kit::ToForm(date, kit::DateForm::UTC);
}

utils::Status Druva::Execute(repositories::ToolSetting data,
                             const http::RetrieveConnectionParamsResponse& params,
                             const std::string& startDate, const std::string& endDate,
                             const utils::Zone& loc,
                             const imports::SendDataToServer& sendDataToServer) const {
  const auto& settings = params.Result.Settings;
  auto client =
      api::GetApiClient(api::Config{.ApiUrl = kit::Setting(settings, "api_url"),
                                    .ClientId = kit::Setting(settings, "client_id"),
                                    .SecretKey = kit::Setting(settings, "secret_key"),
                                    .OrganizationId = kit::Setting(settings, "organization_id"),
                                    .Location = loc});
  auto handler = api::handlers::GetApiHandler(client);

  auto apiStartDate = convertDateToApiFormat(startDate);
  if (!apiStartDate) return utils::Fail(apiStartDate.error());
  auto apiEndDate = convertDateToApiFormat(endDate);
  if (!apiEndDate) return utils::Fail(apiEndDate.error());

  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto policies = handler->GetPolicies();
  if (!policies) return utils::Fail(policies.error());
  std::vector<utils::Policy> policyList;
  policyList.reserve(policies->size());
  for (const auto& p : *policies) policyList.push_back(utils::Policy{p.PolicyFullName, p.AssetName});

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  JobSessionProcessor jobProcessor(data, *client, *policies, *apiStartDate, *apiEndDate);
  JobKeys jobKeys;
  std::vector<kit::StoredRecord<RunningJobSession>> jobRows;
  std::set<int64_t> jobRowsToDelete;
  auto localJobs = TakeStored<api::JobSession>(
      data.ConnectionId, RunningJobType::Backup, *handler,
      [](api::endpoints::EndpointApiInterface& c, const RunningJobSession& r) {
        return c.FindJobSession({r.JobId, r.StartTime, r.EndTime});
      },
      "job", jobKeys, jobRows, jobRowsToDelete);
  if (!localJobs) return utils::Fail(localJobs.error());
  auto jobSessions = handler->GetJobSessions(*apiStartDate, *apiEndDate);
  if (!jobSessions) return utils::Fail(jobSessions.error());
  jobSessions->insert(jobSessions->end(), localJobs->begin(), localJobs->end());
  MarkDelivered(*jobSessions, jobKeys, &api::JobSession::JobId);
  auto jobSessionsResult = jobProcessor.Process(*jobSessions, jobKeys);
  if (!jobSessionsResult) return utils::Fail(jobSessionsResult.error());
  DeleteRowsOfDelivered(jobRows, jobKeys, jobRowsToDelete);

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  RestoreProcessor restoreProcessor(data, *client, *apiStartDate, *apiEndDate);
  JobKeys restoreKeys;
  std::vector<kit::StoredRecord<RunningJobSession>> restoreRows;
  std::set<int64_t> restoreRowsToDelete;
  auto localRestores = TakeStored<api::Restore>(
      data.ConnectionId, RunningJobType::Restore, *handler,
      [](api::endpoints::EndpointApiInterface& c, const RunningJobSession& r) {
        return c.FindRestore({r.JobId, r.StartTime, r.EndTime});
      },
      "restore", restoreKeys, restoreRows, restoreRowsToDelete);
  if (!localRestores) return utils::Fail(localRestores.error());
  auto restores = handler->GetRestores(*apiStartDate, *apiEndDate);
  if (!restores) return utils::Fail(restores.error());
  restores->insert(restores->end(), localRestores->begin(), localRestores->end());
  MarkDelivered(*restores, restoreKeys, &api::Restore::RestoreId);
  auto restoresResult = restoreProcessor.Process(*restores, restoreKeys);
  if (!restoresResult) return utils::Fail(restoresResult.error());
  DeleteRowsOfDelivered(restoreRows, restoreKeys, restoreRowsToDelete);

  // Backup rows first, then restore rows, each in ascending row id.
  kit::RunningRecords running(repositories::DeleteRunningJob);
  for (int64_t id : jobRowsToDelete) running.Consume(id);
  for (int64_t id : restoreRowsToDelete) running.Consume(id);
  return running.Deliver(
      [&] { return sendDataToServer(*jobSessionsResult, policyList, *restoresResult); });
}

}  // namespace druvaV1
