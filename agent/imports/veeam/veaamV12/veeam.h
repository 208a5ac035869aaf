// The importer of "Veeam Backup", version key "12": the product's policies with their assets,
// the backup job sessions and the restores that ended in the window, read from its
// configuration database on SQL Server or PostgreSQL.
//
// Settings (the hub's settings map): "database_type" ("mssql" for SQL Server, anything else
// for PostgreSQL), "database_instance", "database_host", "database_port", "database_name",
// "database_authentication" ("windows" for Windows authentication), "username", "password" (the
// credential).
#pragma once

#include <string>
#include <vector>

#include "agent/imports/registry.h"

namespace veeamV12 {

class VeeamBackup final : public imports::ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting data,
                        const http::RetrieveConnectionParamsResponse& params,
                        const std::string& startDate, const std::string& endDate,
                        const utils::Zone& loc,
                        const imports::SendDataToServer& sendDataToServer) const override;
  // "password".
  std::vector<std::string> CredentialKeys() const override;
};

}  // namespace veeamV12
