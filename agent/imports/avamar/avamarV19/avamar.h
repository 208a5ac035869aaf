// The importer of "Avamar", version key "19": groups with their datasets and members as
// policies, the "All Backups" and "Replication Source" activity reports of the window as job
// sessions, and the "Restore" report as restores, read from the product's REST API.
//
// Settings (the hub's settings map): "api_url" (the API's base address, for example
// "https://host/api", used as given), "username" and "password" (an Avamar user), "client_id"
// and "client_secret" (the OAuth client registered for the agent). The credentials are
// "password" and "client_secret" (CredentialKeys).
#pragma once

#include <string>
#include <vector>

#include "agent/imports/registry.h"

namespace avamarV19 {

class Avamar final : public imports::ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;
  std::vector<std::string> CredentialKeys() const override {
    return {"password", "client_secret"};
  }
};

}  // namespace avamarV19
