#include "agent/imports/azureBackup/azureBackupV1/azure_backup.h"

#include <chrono>
#include <utility>

#include "agent/http/types/connection_params.h"
#include "agent/imports/azureBackup/azureBackupV1/jobSession.h"
#include "agent/imports/azureBackup/azureBackupV1/policy.h"
#include "agent/imports/azureBackup/azureBackupV1/restore.h"
#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/settings.h"
#include "agent/utils/logs.h"

namespace azureBackupV1 {

utils::Result<std::string> convertDateToApiFormat(std::string_view date) {
  // The service reads the filter's times as UTC.
  auto utc = kit::AddUTC(date, std::chrono::nanoseconds(0));
  if (!utc) return utils::Fail(utc.error());
  return kit::ToForm(*utc, kit::DateForm::Clock12);
}

utils::Status AzureBackup::Execute(repositories::ToolSetting /*data*/,
                                   const http::RetrieveConnectionParamsResponse& params,
                                   const std::string& startDate, const std::string& endDate,
                                   const utils::Zone& /*loc*/,
                                   const imports::SendDataToServer& sendDataToServer) const {
  auto start = convertDateToApiFormat(startDate);
  if (!start) return utils::Fail(start.error());
  auto end = convertDateToApiFormat(endDate);
  if (!end) return utils::Fail(end.error());

  const auto& settings = params.Result.Settings;
  AzureBackupClient client(Config{.SubscriptionId = kit::Setting(settings, "subscription_id"),
                                  .DirectoryId = kit::Setting(settings, "directory_id"),
                                  .ClientId = kit::Setting(settings, "client_id"),
                                  .ClientSecret = kit::Setting(settings, "client_secret")},
                           endpoints_);

  if (auto s = client.MakeRequestLogin(); !s) return s;
  if (auto s = client.getResourceGroups(); !s) return s;
  if (auto s = client.getVaults(); !s) return s;

  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto policyItems = client.GetPolicies();
  if (!policyItems) return utils::Fail(policyItems.error());
  auto policies = PreparePolicy().ProcessPolicies(*policyItems);

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto sessionItems = client.GetJobSessions(*start, *end);
  if (!sessionItems) return utils::Fail(sessionItems.error());
  auto sessions = PrepareJobSessionProcessor().ProcessJobSessions(*sessionItems);

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  auto restoreItems = client.GetRestores(*start, *end);
  if (!restoreItems) return utils::Fail(restoreItems.error());
  auto restores = PrepareRestoreProcessor().ProcessRestores(*restoreItems);

  return sendDataToServer(sessions, policies, restores);
}

}  // namespace azureBackupV1
