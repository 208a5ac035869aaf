// The importer of "Acronis Cyber Protect Cloud", version key "1": protection policies with the
// resources they are applied to, the backup and replication tasks completed in the window as
// job sessions, and the recovery tasks as restores, read from the product's REST API.
//
// Settings (the hub's settings map): "api_url" (the API's base address, a plain prefix),
// "client_id" and "secret_key" (an API client's credentials).
#pragma once

#include <string>

#include "agent/imports/registry.h"

namespace acronisV1 {

class Acronis final : public imports::ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;
};

}  // namespace acronisV1
