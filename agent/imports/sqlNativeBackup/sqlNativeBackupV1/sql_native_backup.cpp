/*
 * Turns one run's date window into SQL Server's backup history and delivers it in a single call.
 * Execute converts the window, reads the settings and gets a client, then takes backups and
 * restores in turn from query to processor. A failing step returns its error at once, so the
 * callback is reached only when both lists are complete and no partial history goes out.
 */
#include "agent/imports/sqlNativeBackup/sqlNativeBackupV1/sql_native_backup.h"

#include "agent/http/types/connection_params.h"
#include "agent/imports/kit/sql/settings.h"
#include "agent/imports/sqlNativeBackup/sqlNativeBackupV1/client.h"
#include "agent/imports/sqlNativeBackup/sqlNativeBackupV1/processors.h"
#include "agent/utils/logs.h"

namespace sqlNativeBackupV1 {

utils::Status SqlNativeBackup::Execute(repositories::ToolSetting /*data*/,
                                       const http::RetrieveConnectionParamsResponse& params,
                                       const std::string& startDate, const std::string& endDate,
                                       const utils::Zone& loc,
                                       const imports::SendDataToServer& sendDataToServer) const {
  // The run's zone: the window texts and the error log's times are read in it.
  const utils::Zone& location = loc;
  // Both window texts are converted before a client is asked for, so an unreadable date ends the
  // run without a connection.
  auto start = convertDateToApiFormat(startDate, location);
  if (!start) return utils::Fail(start.error());
  auto end = convertDateToApiFormat(endDate, location);
  if (!end) return utils::Fail(end.error());

  auto config = kit::sql::ReadConfig(params.Result.Settings);
  if (!config) return utils::Fail(config.error());
  config->DatabaseName.clear();  // every statement names its database itself
  auto client = GetClient(*config);
  if (!client) return utils::Fail(client.error());

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto backups = client->GetBackups(*start, *end, location);
  if (!backups) return utils::Fail(backups.error());
  auto sessions = PrepareJobSessionProcessor{}.Process(*backups);
  if (!sessions) return utils::Fail(sessions.error());

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  auto restoreRows = client->GetRestores(*start, *end);
  if (!restoreRows) return utils::Fail(restoreRows.error());
  auto restores = PrepareRestoreProcessor{}.Process(*restoreRows);
  if (!restores) return utils::Fail(restores.error());

  // The empty second argument is the policy list. The callback's status is the run's result, so a
  // failed delivery fails the run.
  return sendDataToServer(*sessions, {}, *restores);
}

std::vector<std::string> SqlNativeBackup::CredentialKeys() const {
  return {std::string(kit::sql::kPassword)};
}

}  // namespace sqlNativeBackupV1
