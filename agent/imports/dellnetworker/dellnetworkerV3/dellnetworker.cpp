#include "agent/imports/dellnetworker/dellnetworkerV3/dellnetworker.h"

#include "agent/http/types/connection_params.h"
#include "agent/imports/dellnetworker/dellnetworkerV3/api/client.h"
#include "agent/imports/dellnetworker/dellnetworkerV3/api/endpoints/endpoints.h"
#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/settings.h"
#include "agent/utils/logs.h"

namespace dellnetworkerV3 {
utils::Result<std::string> convertDateToApiFormat(std::string_view date) {
  return kit::ToForm(date, kit::DateForm::UTC);
}

utils::Status DellNetworker::Execute(repositories::ToolSetting /*data*/,
                                     const http::RetrieveConnectionParamsResponse& params,
                                     const std::string& startDate, const std::string& endDate,
                                     const utils::Zone& loc,
                                     const imports::SendDataToServer& sendDataToServer) const {
  auto start = convertDateToApiFormat(startDate);
  if (!start) return utils::Fail(start.error());
  auto end = convertDateToApiFormat(endDate);
  if (!end) return utils::Fail(end.error());

  // The run's zone travels in its client.
  const auto& settings = params.Result.Settings;
  auto endpoints = endpoints::GetEndpointApiClient(api::GetApiClient(
      api::Config{.Host = kit::Setting(settings, "host"),
                  .Port = kit::Setting(settings, "port"),
                  .Username = kit::Setting(settings, "username"),
                  .Password = kit::Setting(settings, "password"),
                  .Location = loc}));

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

}  // namespace dellnetworkerV3
