#include "agent/imports/avamar/avamarV19/avamar.h"

#include <utility>

#include "agent/http/types/connection_params.h"
#include "agent/imports/avamar/avamarV19/client.h"
#include "agent/imports/avamar/avamarV19/processors.h"
#include "agent/imports/kit/settings.h"
#include "agent/utils/logs.h"

namespace avamarV19 {

utils::Status Avamar::Execute(repositories::ToolSetting /*data*/,
                              const http::RetrieveConnectionParamsResponse& params,
                              const std::string& startDate, const std::string& endDate,
                              const utils::Zone& /*loc*/,
                              const imports::SendDataToServer& sendDataToServer) const {
  auto start = convertDateToApiFormat(startDate);
  if (!start) return utils::Fail(start.error());
  auto end = convertDateToApiFormat(endDate);
  if (!end) return utils::Fail(end.error());

  const auto& settings = params.Result.Settings;
  Config config{.ApiUrl = kit::Setting(settings, "api_url"),
                .Username = kit::Setting(settings, "username"),
                .Password = kit::Setting(settings, "password"),
                .ClientId = kit::Setting(settings, "client_id"),
                .ClientSecret = kit::Setting(settings, "client_secret")};

  auto statusCodeList = parseStatusCodes();
  if (!statusCodeList) return utils::Fail(statusCodeList.error());

  auto client = GetClient(std::move(config));
  auto policyProcessor = GetPolicyProcessor(*client);
  auto jobSessionProcessor = GetJobSessionProcessor(*client, *statusCodeList);
  auto restoreProcessor = GetRestoreProcessor(*client, *statusCodeList);

  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto groups = client->GetPolicies();
  if (!groups) return utils::Fail(groups.error());
  auto policies = policyProcessor->ProcessPolicies(*groups);
  if (!policies) return utils::Fail(policies.error());

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto rows = client->GetJobSessions(*start, *end);
  if (!rows) return utils::Fail(rows.error());
  auto sessions = jobSessionProcessor->ProcessJobSessions(rows->Backups, rows->Replications);
  if (!sessions) return utils::Fail(sessions.error());

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  auto restoreRows = client->GetRestores(*start, *end);
  if (!restoreRows) return utils::Fail(restoreRows.error());
  auto restores = restoreProcessor->ProcessRestores(*restoreRows);
  if (!restores) return utils::Fail(restores.error());

  return sendDataToServer(*sessions, *policies, *restores);
}

}  // namespace avamarV19
