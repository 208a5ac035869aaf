// The importer of "Acronis Cyber Protect Cloud", version key "1": protection policies with the
// resources they are applied to, the backup and replication tasks completed in the window as
// job sessions, and the recovery tasks as restores, read from the product's REST API.
//
// Settings (the hub's settings map): "api_url" (the API's base address, a plain prefix),
// "client_id" and "secret_key" (an API client's credentials). The credential is "secret_key"
// (CredentialKeys); the access tokens of the run are secrets of the run too.
#pragma once

#include <string>
#include <vector>

#include "agent/imports/registry.h"

namespace acronisV1 {

class Acronis final : public imports::ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;
  std::vector<std::string> CredentialKeys() const override { return {"secret_key"}; }
};

}  // namespace acronisV1
