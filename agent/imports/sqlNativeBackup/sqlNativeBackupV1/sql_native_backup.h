// The importer of "SQL Native Backup", version key "1": the native backup history of one SQL
// Server instance. The backups msdb records (successful), the backups the instance's error log
// reports as failed, and the restores msdb records; it knows no policies.
//
// Settings (the hub's settings map): "database_instance", "database_host", "database_port"
// (decimal), "database_authentication" ("windows" for Windows authentication), "username",
// "password" (the credential). Every statement names its database itself. The login needs
// permission to read the error log (xp_readerrorlog).
#pragma once

#include <string>
#include <vector>

#include "agent/imports/registry.h"

namespace sqlNativeBackupV1 {

class SqlNativeBackup final : public imports::ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;
  // "password".
  std::vector<std::string> CredentialKeys() const override;
};

}  // namespace sqlNativeBackupV1
