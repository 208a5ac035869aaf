/*
 * Runs one import from the window texts to a single delivery. The window is converted first, then
 * the client is set up, then policies and job sessions are read in turn and turned into rows.
 * Every failure returns at once, and the server callback comes last, so a run that fails on the
 * way delivers nothing, not even the policies it had already read.
 */
#include "agent/imports/oracleBackup/oracleBackupV1/oracle_backup.h"

#include "agent/http/types/connection_params.h"
#include "agent/imports/kit/dates.h"
#include "agent/imports/oracleBackup/oracleBackupV1/client.h"
#include "agent/imports/oracleBackup/oracleBackupV1/jobSession.h"
#include "agent/imports/oracleBackup/oracleBackupV1/policy.h"
#include "agent/imports/oracleBackup/oracleBackupV1/restore.h"
#include "agent/utils/logs.h"

namespace oracleBackupV1 {

utils::Result<std::string> convertDateToApiFormat(const std::string& date) {
  auto t = kit::ReadRFC3339(date);
  if (!t) return utils::Fail(t.error());
  // "2024-05-01T12:00:00+02:00" gives "2024-05-01 10:00:00"; the text carries no zone, so its
  // readers must take it as UTC.
  return t->UTC().Format("2006-01-02 15:04:05");
}

utils::Status OracleBackup::Execute(repositories::ToolSetting /*data*/,
                                    const http::RetrieveConnectionParamsResponse& params,
                                    const std::string& startDate, const std::string& endDate,
                                    const utils::Zone& /*loc*/,
                                    const imports::SendDataToServer& sendDataToServer) const {
  // Both ends are parsed before the client exists, so an unreadable window costs no request.
  auto start = convertDateToApiFormat(startDate);
  if (!start) return utils::Fail(start.error());
  auto end = convertDateToApiFormat(endDate);
  if (!end) return utils::Fail(end.error());

  std::unique_ptr<Client> client = GetClient(ConfigFromSettings(params.Result.Settings), resolver_);
  if (auto s = client->Setup(); !s) return s;

  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto policies = client->GetPolicies();
  if (!policies) return utils::Fail(policies.error());
  auto policyRows = PreparePolicy().ProcessPolicies(*policies);

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto sessions = client->GetJobSessions(*start, *end);
  if (!sessions) return utils::Fail(sessions.error());
  auto sessionRows = PrepareJobSessionProcessor().ProcessJobSessions(*sessions);

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  // No restores are read, so the processor gets an empty list.
  auto restoreRows = PrepareRestoreProcessor().ProcessRestores({});

  return sendDataToServer(sessionRows, policyRows, restoreRows);
}

}  // namespace oracleBackupV1
