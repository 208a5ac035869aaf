#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/storage_protect.h"

#include <utility>

#include "agent/http/types/connection_params.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/client.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/processors.h"
#include "agent/imports/kit/settings.h"
#include "agent/utils/logs.h"

namespace IBMStorageProtectV8122 {

utils::Status IBMStorageProtect::Execute(repositories::ToolSetting /*data*/,
                                         const http::RetrieveConnectionParamsResponse& params,
                                         const std::string& startDate, const std::string& endDate,
                                         const utils::Zone& /*loc*/,
                                         const imports::SendDataToServer& sendDataToServer) const {
  auto start = convertDateToApiFormat(startDate);
  if (!start) return utils::Fail(start.error());
  auto end = convertDateToApiFormat(endDate);
  if (!end) return utils::Fail(end.error());

  const auto& settings = params.Result.Settings;
  auto client = GetClient(Config{.ApiUrl = kit::Setting(settings, "api_url"),
                                 .Username = kit::Setting(settings, "username"),
                                 .Password = kit::Setting(settings, "password")});
  IBMStorageProtectJobSessionProcessor sessionProcessor(*client);

  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto policyRows = client->GetPolicies();
  if (!policyRows) return utils::Fail(policyRows.error());
  std::vector<utils::Policy> policies =
      IBMStorageProtectPolicyProcessor().ProcessPolicies(*policyRows);

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto sessionRows = client->GetJobSessions(*start, *end);
  if (!sessionRows) return utils::Fail(sessionRows.error());
  auto sessions = sessionProcessor.ProcessJobSessions(*sessionRows);
  if (!sessions) return utils::Fail(sessions.error());
  for (auto& policy : sessions->Policies) policies.push_back(std::move(policy));

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  auto restoreRows = client->GetRestores(*start, *end);
  if (!restoreRows) return utils::Fail(restoreRows.error());
  auto restores = IBMStorageProtectRestoreProcessor().ProcessRestores(*restoreRows);

  return sendDataToServer(sessions->JobSessions, policies, restores);
}

}  // namespace IBMStorageProtectV8122
