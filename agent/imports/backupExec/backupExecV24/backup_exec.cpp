#include "agent/imports/backupExec/backupExecV24/backup_exec.h"

#include "agent/http/types/connection_params.h"
#include "agent/imports/backupExec/backupExecV24/client.h"
#include "agent/imports/kit/sql/settings.h"
#include "agent/utils/logs.h"

namespace backupExecV24 {

utils::Status BackupExec::Execute(repositories::ToolSetting /*data*/,
                                  const http::RetrieveConnectionParamsResponse& params,
                                  const std::string& startDate, const std::string& endDate,
                                  const utils::Zone& /*loc*/,
                                  const imports::SendDataToServer& sendDataToServer) const {
  auto start = convertDateToApiFormat(startDate);
  if (!start) return utils::Fail(start.error());
  auto end = convertDateToApiFormat(endDate);
  if (!end) return utils::Fail(end.error());

  auto config = kit::sql::ReadConfig(params.Result.Settings);
  if (!config) return utils::Fail(config.error());
  BackupExecClient client(std::move(*config));
  if (auto st = client.Setup(); !st) return st;

  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto policies = client.GetPolicies();
  if (!policies) return utils::Fail(policies.error());

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto sessions = client.GetJobSessions(*start, *end);
  if (!sessions) return utils::Fail(sessions.error());

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  auto restores = client.GetRestores(*start, *end);
  if (!restores) return utils::Fail(restores.error());

  return sendDataToServer(*sessions, *policies, *restores);
}

std::vector<std::string> BackupExec::CredentialKeys() const {
  return {std::string(kit::sql::kPassword)};
}

}  // namespace backupExecV24
