#include "agent/imports/arcServeUDP/arcServeUDPV9/arcserve.h"

#include "agent/http/types/connection_params.h"
#include "agent/imports/arcServeUDP/arcServeUDPV9/client.h"
#include "agent/imports/arcServeUDP/arcServeUDPV9/processors.h"
#include "agent/imports/kit/sql/settings.h"
#include "agent/utils/logs.h"

namespace arcServeUDPV9 {

utils::Status ArcServeUDP::Execute(repositories::ToolSetting /*data*/,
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
  ArcServeUDPClient client(std::move(*config));
  if (auto st = client.Setup(); !st) return st;

  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto policyRows = client.GetPolicies();
  if (!policyRows) return utils::Fail(policyRows.error());
  auto policies = PolicyProcessor{}.Process(std::move(*policyRows));

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto sessionRows = client.GetJobSessions(*start, *end);
  if (!sessionRows) return utils::Fail(sessionRows.error());
  auto sessions = JobSessionProcessor{}.Process(*sessionRows);
  if (!sessions) return utils::Fail(sessions.error());

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  auto restoreRows = client.GetRestoreEvidences(*start, *end);
  if (!restoreRows) return utils::Fail(restoreRows.error());
  auto restores = RestoreEvidenceProcessor{}.Process(*restoreRows);
  if (!restores) return utils::Fail(restores.error());

  return sendDataToServer(*sessions, policies, *restores);
}

std::vector<std::string> ArcServeUDP::CredentialKeys() const {
  return {std::string(kit::sql::kPassword)};
}

}  // namespace arcServeUDPV9
