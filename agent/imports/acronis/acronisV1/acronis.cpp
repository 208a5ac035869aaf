#include "agent/imports/acronis/acronisV1/acronis.h"

#include <utility>

#include "agent/http/types/connection_params.h"
#include "agent/imports/acronis/acronisV1/api/client.h"
#include "agent/imports/acronis/acronisV1/api/dates.h"
#include "agent/imports/acronis/acronisV1/api/endpoints/endpoints.h"
#include "agent/imports/kit/settings.h"
#include "agent/utils/logs.h"

namespace acronisV1 {

utils::Status Acronis::Execute(repositories::ToolSetting /*data*/,
                               const http::RetrieveConnectionParamsResponse& params,
                               const std::string& startDate, const std::string& endDate,
                               const utils::Zone& loc,
                               const imports::SendDataToServer& sendDataToServer) const {
  auto start = api::convertDateToApiFormat(startDate);
  if (!start) return utils::Fail(start.error());
  auto end = api::convertDateToApiFormat(endDate);
  if (!end) return utils::Fail(end.error());

  const auto& settings = params.Result.Settings;
  auto client = api::GetApiClient(api::Config{.ApiUrl = kit::Setting(settings, "api_url"),
                                              .ClientId = kit::Setting(settings, "client_id"),
                                              .SecretKey = kit::Setting(settings, "secret_key"),
                                              .Location = loc});
  auto endpoints = endpoints::GetEndpointApiClient(*client);

  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto policies = endpoints.GetPolicies();
  if (!policies) return utils::Fail(policies.error());

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto sessions = endpoints.GetJobSessions(*start, *end);
  if (!sessions) return utils::Fail(sessions.error());

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  auto restores = endpoints.GetRestores(*start, *end);
  if (!restores) return utils::Fail(restores.error());

  return sendDataToServer(*sessions, *policies, *restores);
}

}  // namespace acronisV1
