// The importer of "IBM Storage Protect", version key "8122": the server's schedules with their
// nodes as policies, its backup, archive, replication and database-backup sessions (and the
// scheduled events that failed without one) as job sessions, and its restore sessions, read with
// administrative SELECT commands through the Operations Center's command endpoint.
//
// Settings (the hub's settings map): "api_url" (the Operations Center's address), "username"
// and "password" (an administrator's). The credential is "password" (CredentialKeys). The
// Operations Center's certificate must be trusted by the machine's trust store; it is always
// verified.
#pragma once

#include <string>
#include <vector>

#include "agent/imports/registry.h"

namespace IBMStorageProtectV8122 {

class IBMStorageProtect final : public imports::ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;
  std::vector<std::string> CredentialKeys() const override { return {"password"}; }
};

}  // namespace IBMStorageProtectV8122
