// The importer of "Azure Backup", version key "1": the Recovery Services vaults of one
// subscription read through the cloud's management API, their policies with the protected
// assets that use them, and the backup and restore jobs of the window.
//
// Settings (the hub's settings map): "subscription_id", "directory_id" (the tenant),
// "client_id" and "client_secret" (an application's client credentials; the secret is a
// credential).
//
// The sign-in and management hosts are fixed; the executor is built with them (Endpoints,
// client.h), so tests can point it at a stand-in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/azureBackup/azureBackupV1/client.h"
#include "agent/imports/registry.h"
#include "base/error/error.h"

namespace azureBackupV1 {

class AzureBackup final : public imports::ToolExecutor {
 public:
  AzureBackup() = default;
  explicit AzureBackup(Endpoints endpoints) : endpoints_(std::move(endpoints)) {}

  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;

  // "client_secret".
  std::vector<std::string> CredentialKeys() const override { return {"client_secret"}; }

 private:
  Endpoints endpoints_;
};

// A window text (RFC 3339) as the job filter takes it: the instant in UTC as
// "2006-01-02 03:04:05 PM".
utils::Result<std::string> convertDateToApiFormat(std::string_view date);

}  // namespace azureBackupV1
