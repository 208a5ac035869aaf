#include "agent/imports/awsBackup/awsBackupV1/aws_backup.h"

#include "agent/http/types/connection_params.h"
#include "agent/imports/awsBackup/awsBackupV1/client.h"
#include "agent/imports/kit/dates.h"
#include "agent/utils/logs.h"

namespace awsBackupV1 {

utils::Result<utils::Time> convertDateToApiFormat(const std::string& text) {
  return kit::ReadRFC3339(text);
}

utils::Status AwsBackup::Execute(repositories::ToolSetting /*data*/,
                                 const http::RetrieveConnectionParamsResponse& params,
                                 const std::string& startDate, const std::string& endDate,
                                 const utils::Zone& /*loc*/,
                                 const imports::SendDataToServer& sendDataToServer) const {
  auto start = convertDateToApiFormat(startDate);
  if (!start) return utils::Fail(start.error());
  auto end = convertDateToApiFormat(endDate);
  if (!end) return utils::Fail(end.error());

  std::unique_ptr<Client> client =
      GetClient(ConfigFromSettings(params.Result.Settings), resolve_);
  if (auto s = client->CreateSession(); !s) return s;

  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto policies = client->GetPolicies();
  if (!policies) return utils::Fail(policies.error());
  auto policyRows = PreparePolicy().ProcessPolicies(*policies);

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto sessions = client->GetJobSessions(*start, *end);
  if (!sessions) return utils::Fail(sessions.error());
  auto sessionRows = PrepareJobSessionProcessor().ProcessJobSessions(*sessions);

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  auto restores = client->GetRestores(*start, *end);
  if (!restores) return utils::Fail(restores.error());
  auto restoreRows = PrepareRestoreProcessor().ProcessRestores(*restores);

  return sendDataToServer(sessionRows, policyRows, restoreRows);
}

}  // namespace awsBackupV1
