/*
 * Carries out one import run: it reads the policies, gathers the backup and restore sessions of a
 * time window, and hands the processed results over in a single delivery. Sessions come from the
 * window and from stored records of sessions that were still running in an earlier run. Both kinds
 * share one RunningRecords, which links the gathering to the final delivery. The first error ends
 * the run, so nothing is sent unless every step before succeeded.
 */
#include "agent/imports/dataProtector/dataProtectorV10/data_protector.h"

#include <set>
#include <utility>
#include <vector>

#include "agent/http/types/connection_params.h"
#include "agent/imports/dataProtector/dataProtectorV10/names.h"
#include "agent/imports/dataProtector/dataProtectorV10/policies.h"
#include "agent/imports/dataProtector/dataProtectorV10/processors.h"
#include "agent/imports/kit/running.h"
#include "agent/imports/kit/settings.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"

namespace dataProtectorV10 {
namespace {

using utils::Fail;
using utils::Result;
using StoredSession = repositories::DataProtectorRunningSession;

// The sessions one processor takes: the window's sessions of the types, each name once, then
// the stored running sessions of `runningType` that have ended since. A stored session whose
// name the window delivers is not looked up again; its record goes with the delivery. A stored
// session still running, or unknown to the product, stays stored.
Result<std::vector<Session>> SessionsToProcess(DataProtectorClient& client,
                                               kit::RunningRecords& running,
                                               const std::string& connectionId,
                                               const std::string& start, const std::string& end,
                                               const std::vector<std::string>& types,
                                               const std::string& runningType) {
  auto window = client.getSessions(start, end, types);
  if (!window) return Fail(window.error());
  std::vector<Session> out;
  std::set<std::string> names;
  kit::TakeOptions<StoredSession> options;
  for (Session& s : *window) {
    // A name listed twice by the window is taken once, and its first entry wins.
    if (!names.insert(s.Name).second) continue;
    // Only an ended session releases its stored record. One that the window shows as still running
    // is passed on, but its record must stay for a later run. The name is read here because the
    // next line moves the session away.
    if (s.Ended()) options.delivered.insert(s.Name);
    out.push_back(std::move(s));
  }

  auto stored = kit::StoredDataProtectorSessions(connectionId, runningType);
  if (!stored) return Fail(stored.error());
  // Sessions are looked up, and told apart, by their names.
  for (auto& record : *stored) record.job_id = record.record.SessionName;
  // The callback sorts each looked-up session into finished, unknown or still running; only the
  // finished ones come back in taken->finished.
  auto taken = running.Take(
      *stored,
      [&](const StoredSession& record) -> Result<kit::LookUp<Session>> {
        auto session = client.GetSession(record.SessionName);
        // A session the product does not know is not an error here; it arrives as an empty Session
        // and is handled below.
        if (!session) return Fail(session.error());
        if (session->Ended()) return kit::LookUp<Session>::Finished(std::move(*session));
        // Has to come before the last return: an unknown session has no end time either and would
        // otherwise pass for a running one.
        if (session->Name.empty()) return kit::LookUp<Session>::Unknown();
        return kit::LookUp<Session>::Running();
      },
      options);
  if (!taken) return Fail(taken.error());
  for (Session& s : taken->finished) out.push_back(std::move(s));
  return out;
}

}  // namespace

utils::Status DataProtector::Execute(repositories::ToolSetting data,
                                     const http::RetrieveConnectionParamsResponse& params,
                                     const std::string& startDate, const std::string& endDate,
                                     const utils::Zone& /*loc*/,
                                     const imports::SendDataToServer& sendDataToServer) const {
  // Both dates are converted before the client exists, so a malformed date fails without any
  // request.
  auto start = convertDateToApiFormat(startDate);
  if (!start) return Fail(start.error());
  auto end = convertDateToApiFormat(endDate);
  if (!end) return Fail(end.error());

  const auto& settings = params.Result.Settings;
  Config config{.Hostname = kit::Setting(settings, "hostname"),
                .Username = kit::Setting(settings, "username"),
                .Password = kit::Setting(settings, "password")};
  // Checked before the client is built, so the credentials are not sent to an address made from a
  // malformed value.
  if (!IsHostname(config.Hostname)) {
    // The value is not shown: a mistyped setting may hold anything, the password included.
    return Fail(utils::WrapErr(utils::Error(
        "the setting \"hostname\" is not a host name, an IPv4 address or an IPv6 address in "
        "brackets")));
  }

  // config is moved from and must not be used after this. The client is declared before the
  // processors that are given it, so it outlives them.
  DataProtectorClient client(std::move(config), options_);
  JobSessionProcessor jobSessionProcessor(data, client);
  RestoreEvidenceProcessor restoreProcessor(data, client);
  PolicyProcessor policyProcessor;
  // One object for backups and restores, so the single Deliver at the end covers the records of
  // both.
  kit::RunningRecords running(repositories::DeleteDataProtectorRunningSession);

  utils::MakeLog("Cleaning workspace...", utils::LogLevel::Info);
  if (auto st = client.cleanWorkspace(); !st) return Fail(st.error());

  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto read = client.GetPolicies();
  if (!read) return Fail(read.error());
  auto policies = policyProcessor.Process(read->BackupSpecs, read->ObjectOperations);
  if (!policies) return Fail(policies.error());

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  // The stored type passed last keeps the records apart: this call picks up running backups, the
  // later one running restores.
  auto backups = SessionsToProcess(client, running, data.ConnectionId, *start, *end,
                                   JobSessionTypeNames(), kRunningBackup);
  if (!backups) return Fail(backups.error());
  auto jobSessions = jobSessionProcessor.Process(*backups);
  if (!jobSessions) return Fail(jobSessions.error());

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  // Uses the same window as the backups, but other session types.
  auto restoreSessions = SessionsToProcess(client, running, data.ConnectionId, *start, *end,
                                           RestoreTypeNames(), kRunningRestore);
  if (!restoreSessions) return Fail(restoreSessions.error());
  auto restores = restoreProcessor.Process(*restoreSessions);
  if (!restores) return Fail(restores.error());

  // Records of sessions delivered now go only once the delivery succeeded.
  return running.Deliver([&] { return sendDataToServer(*jobSessions, *policies, *restores); });
}

}  // namespace dataProtectorV10
