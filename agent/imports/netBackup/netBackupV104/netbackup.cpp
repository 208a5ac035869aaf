/*
 * Runs one import in a fixed order: log in, list policies, list job sessions, list restores, store
 * the waiting children, upload. The RunContext lends the client and the list of consumed rows to
 * the two job listings and collects the children they set aside, which the storing step then
 * reads. A step that fails returns its error at once, so a failed listing ends the run before
 * Execute stores a child or uploads anything.
 */
#include "agent/imports/netBackup/netBackupV104/netbackup.h"

#include <utility>

#include "agent/http/types/connection_params.h"
#include "agent/imports/kit/running.h"
#include "agent/imports/kit/settings.h"
#include "agent/imports/netBackup/netBackupV104/client.h"
#include "agent/imports/netBackup/netBackupV104/processors.h"
#include "agent/imports/netBackup/netBackupV104/steps.h"
#include "agent/repositories/running_jobs.h"
#include "agent/utils/logs.h"

namespace netBackupV104 {

utils::Status NetBackup::Execute(repositories::ToolSetting data,
                                 const http::RetrieveConnectionParamsResponse& params,
                                 const std::string& startDate, const std::string& /*endDate*/,
                                 const utils::Zone& /*loc*/,
                                 const imports::SendDataToServer& sendDataToServer) const {
  // The date is converted before the login, so one that cannot be converted ends the run without a
  // request.
  auto start = convertDateToApiFormat(startDate);
  if (!start) return utils::Fail(start.error());

  const auto& settings = params.Result.Settings;
  NetBackupClient client(Config{.ApiUrl = kit::Setting(settings, "api_url"),
                                .Username = kit::Setting(settings, "username"),
                                .Password = kit::Setting(settings, "password"),
                                .DomainType = kit::Setting(settings, "domain_type"),
                                .DomainName = kit::Setting(settings, "domain_name")},
                         options_);
  client.SetTimes(times_);
  // Holds the consumed running_jobs rows until Deliver: they are deleted once the upload went
  // through, and a failed upload keeps them for the next run.
  kit::RunningRecords running(repositories::DeleteRunningJob);
  RunContext run{client, data.ConnectionId, running, {}, {}, times_};

  // The watches live until Execute returns, so each is stopped by hand where its step ends.
  Stopwatch login(times_, RunTimes::kLogin);
  if (auto st = client.MakeRequestLogin(); !st) return st;
  login.Stop();

  Stopwatch policyTime(times_, RunTimes::kPolicies);
  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto policyItems = GetPolicies(client);
  if (!policyItems) return utils::Fail(policyItems.error());
  auto policies = ProcessPolicies(std::move(*policyItems));
  policyTime.Stop();

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto sessionItems = GetJobSessions(run, *start);
  if (!sessionItems) return utils::Fail(sessionItems.error());
  Stopwatch conversion(times_, RunTimes::kConversion);
  auto sessions = ProcessJobSessions(std::move(*sessionItems));
  conversion.Stop();

  Stopwatch restoreTime(times_, RunTimes::kRestores);
  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  auto restoreItems = GetRestores(run, *start);
  if (!restoreItems) return utils::Fail(restoreItems.error());
  auto restores = ProcessRestores(std::move(*restoreItems));
  restoreTime.Stop();

  // Children whose parent still runs wait in running_jobs for the run that lists the parent.
  Stopwatch storing(times_, RunTimes::kStore);
  // Storing comes before the upload, so the children are kept even when the upload fails. The next
  // run then meets the same children again, which leaves one row for each, not two.
  for (const auto& child : run.JobSessionChildren) {
    auto st = repositories::AddRunningJob(data.ConnectionId, repositories::RunningJobType::Backup,
                                          child);
    if (!st) return st;
  }
  for (const auto& child : run.RestoreChildren) {
    auto st = repositories::AddRunningJob(data.ConnectionId,
                                          repositories::RunningJobType::Restore, child);
    if (!st) return st;
  }
  run.JobSessionChildren = {};
  run.RestoreChildren = {};
  storing.Stop();

  return running.Deliver([&] { return sendDataToServer(sessions, policies, restores); });
}

}  // namespace netBackupV104
