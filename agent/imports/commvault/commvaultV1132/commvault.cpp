#include "agent/imports/commvault/commvaultV1132/commvault.h"

#include <utility>

#include "agent/http/types/connection_params.h"
#include "agent/imports/commvault/commvaultV1132/api/client.h"
#include "agent/imports/commvault/commvaultV1132/api/endpoints/endpoints.h"
#include "agent/imports/commvault/commvaultV1132/processor/policy/policy.h"
#include "agent/imports/kit/base64.h"
#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/settings.h"
#include "agent/utils/logs.h"

namespace commvaultV1132 {

utils::Result<int64_t> convertDateToApiFormat(std::string_view date) {
  return kit::UnixSeconds(date);
}

utils::Status Commvault::Execute(repositories::ToolSetting /*data*/,
                                 const http::RetrieveConnectionParamsResponse& params,
                                 const std::string& startDate, const std::string& endDate,
                                 const utils::Zone& /*loc*/,
                                 const imports::SendDataToServer& sendDataToServer) const {
  auto start = convertDateToApiFormat(startDate);
  if (!start) return utils::Fail(start.error());
  auto end = convertDateToApiFormat(endDate);
  if (!end) return utils::Fail(end.error());

  const auto& settings = params.Result.Settings;
  api::ApiClient client(
      api::Config{.ApiURL = api::TrimApiURL(kit::Setting(settings, "api_url")),
                  .Username = kit::Setting(settings, "username"),
                  .Password = kit::Base64Encode(kit::Setting(settings, "password"))});
  api::endpoints::EndpointApiClient endpoints(client);

  utils::MakeLog("Processing policies...", utils::LogLevel::Info);
  auto policies = endpoints.GetPolicies();
  if (!policies) return utils::Fail(policies.error());
  std::vector<utils::Policy> pairs = processor::policy::Process(*policies);

  utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
  auto sessions = endpoints.GetJobSessions(*start, *end);
  if (!sessions) return utils::Fail(sessions.error());

  utils::MakeLog("Processing restores...", utils::LogLevel::Info);
  auto restores = endpoints.GetRestores(*start, *end);
  if (!restores) return utils::Fail(restores.error());

  return sendDataToServer(*sessions, pairs, *restores);
}

}  // namespace commvaultV1132
