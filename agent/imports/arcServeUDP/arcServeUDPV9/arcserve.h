// The importer of "Arcserve UDP", version key "9": the console's SQL Server database read
// directly. Plans with the machines they protect become policies, the agents' job history in
// the window becomes job sessions, and the restore jobs of the same history become restores.
//
// Settings (the hub's settings map): "database_instance", "database_host", "database_port"
// (decimal), "database_name", "database_authentication" ("windows" for Windows
// authentication), "username", "password" (the credential).
#pragma once

#include <string>
#include <vector>

#include "agent/imports/registry.h"

namespace arcServeUDPV9 {

class ArcServeUDP final : public imports::ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;
  // "password".
  std::vector<std::string> CredentialKeys() const override;
};

}  // namespace arcServeUDPV9
