/*
 * Runs one import from start to finish: converts the window's dates, builds a client from the
 * hub's settings, then reads policies, job sessions and restores in turn, passing each answer
 * through its own processor. The window limits the sessions and restores, while policies are read
 * without it. Data is sent once, after the three reads have succeeded, so an error at an earlier
 * step returns at once and delivers nothing.
 */
#include "agent/imports/veeam/veaamV12/veeam.h"

#include "agent/http/types/connection_params.h"
#include "agent/imports/kit/sql/settings.h"
#include "agent/imports/veeam/veaamV12/client.h"
#include "agent/imports/veeam/veaamV12/processors.h"
#include "agent/utils/logs.h"

namespace veeamV12 {

utils::Status VeeamBackup::Execute(repositories::ToolSetting /*data*/,
                                   const http::RetrieveConnectionParamsResponse& params,
                                   const std::string& startDate, const std::string& endDate,
                                   const utils::Zone& /*loc*/,
                                   const imports::SendDataToServer& sendDataToServer) const {
  utils::MakeLog("Fetching policies and backup sessions...", utils::LogLevel::Info);
  // Both dates are converted before the client exists, so a date that cannot be converted ends the
  // run without a connection.
  auto start = convertDateToApiFormat(startDate);
  if (!start) return utils::Fail(start.error());
  auto end = convertDateToApiFormat(endDate);
  if (!end) return utils::Fail(end.error());

  auto config = ReadConfig(params.Result.Settings);
  if (!config) return utils::Fail(config.error());
  // The settings are moved out of config here, so it must not be read after this line.
  VeeamClient client = GetClient(std::move(*config));
  if (auto st = client.Setup(); !st) return st;
  if (auto st = client.GetVersion(); !st) return st;
  if (auto st = client.GetMainHost(); !st) return st;

  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto policyItems = client.GetPolicies();
  if (!policyItems) return utils::Fail(policyItems.error());
  auto policies = PreparePolicy{}.ProcessPolicies(*policyItems);

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto sessionItems = client.GetJobSessions(*start, *end);
  if (!sessionItems) return utils::Fail(sessionItems.error());
  auto sessions = PrepareJobSessionProcessor{}.ProcessJobSessions(*sessionItems);

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  auto restores = client.GetRestores(*start, *end);
  if (!restores) return utils::Fail(restores.error());
  auto restoreEvidences = PrepareRestoreProcessor{}.ProcessRestores(*restores);

  // Closed before the send, as the upload works from the processed results and needs no further
  // reads.
  client.Close();
  return sendDataToServer(sessions, policies, restoreEvidences);
}

std::vector<std::string> VeeamBackup::CredentialKeys() const {
  return {std::string(kit::sql::kPassword)};
}

}  // namespace veeamV12
