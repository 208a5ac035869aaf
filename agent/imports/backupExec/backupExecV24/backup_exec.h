// The importer of "Backup Exec", version key "24": the Backup Exec SQL Server database read
// directly. Policies with their resources, the backup jobs that ended in the window as job
// sessions, and the restore jobs that ended in the window as restores.
//
// Settings (the hub's settings map): "database_instance", "database_host", "database_port"
// (decimal), "database_name", "database_authentication" ("windows" for Windows
// authentication), "username", "password" (the credential).
#pragma once

#include <string>
#include <vector>

#include "agent/imports/registry.h"

namespace backupExecV24 {

class BackupExec final : public imports::ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;
  // "password".
  std::vector<std::string> CredentialKeys() const override;
};

}  // namespace backupExecV24
