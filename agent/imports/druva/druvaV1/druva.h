// The importer of the tool "Druva", version "1": policies, backup jobs and restores of eight
// workloads, with the jobs still running at the end of a window carried to later runs.
//
// Settings (the hub's settings map): "api_url", "client_id", "secret_key" (the client secret, a
// credential) and "organization_id".
#pragma once

#include <string>
#include <vector>

#include "agent/imports/registry.h"
#include "base/error/error.h"

namespace druvaV1 {

// The window text in UTC, whole seconds, "Z" (2024-03-05T09:00:00-03:00 ->
// 2024-03-05T12:00:00Z).
utils::Result<std::string> convertDateToApiFormat(const std::string& date);

class Druva final : public imports::ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;

  // "secret_key".
  std::vector<std::string> CredentialKeys() const override { return {"secret_key"}; }
};

}  // namespace druvaV1
