// The importer of "Data Protector", version key "10": backup specs and object
// operations as policy pairs, the window's backup, copy, verification and replication sessions
// as job sessions and its restore sessions as restores, read from the web services of the
// product's server on port 7116 (virtual machine sessions also through the command bridge's
// object listing). Sessions still running when a window is read are kept in import.db and
// delivered by the first later run that finds them ended.
//
// Settings (the hub's settings map): "hostname" (the server's host name or address, without
// scheme or port), "username" and "password". The credential is "password" (CredentialKeys).
#pragma once

#include <string>
#include <vector>

#include "agent/imports/dataProtector/dataProtectorV10/client.h"
#include "agent/imports/registry.h"

namespace dataProtectorV10 {

class DataProtector final : public imports::ToolExecutor {
 public:
  DataProtector() = default;
  // Tests point the client at their stand-in's port; production keeps the defaults.
  explicit DataProtector(ClientOptions options) : options_(options) {}

  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;
  std::vector<std::string> CredentialKeys() const override { return {"password"}; }

 private:
  ClientOptions options_;
};

}  // namespace dataProtectorV10
