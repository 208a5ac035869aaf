// The Backup Exec database: the statements, the rows they give, the client that runs them and
// the helpers that turn column texts into the agent's forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/kit/sql/settings.h"
#include "agent/sqlDrivers/sqlDrivers.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace backupExecV24 {

std::string PoliciesStatement();
// The window bounds are the agent's own 'YYYY-MM-DDThh:mm:ss' texts.
std::string JobSessionsStatement(std::string_view start, std::string_view end);
std::string RestoresStatement(std::string_view start, std::string_view end);

// An RFC 3339 window text as the clock reading of its own offset, 'YYYY-MM-DDThh:mm:ss'.
utils::Result<std::string> convertDateToApiFormat(std::string_view rfc3339);
// The 16 bytes of a uniqueidentifier, in the order the driver delivers them, as lowercase
// 8-4-4-4-12 hex.
utils::Result<std::string> sessionIdText(const driver::Bytes& bytes);
std::string getJobLevel(std::string_view definitionName);
std::string parseAsserts(std::string_view assets);
std::string parseLogs(std::string_view logs, int64_t status);

class BackupExecClient {
 public:
  explicit BackupExecClient(kit::sql::Config config) : config_(std::move(config)) {}

  utils::Status Setup();
  utils::Result<std::vector<utils::Policy>> GetPolicies();
  utils::Result<std::vector<utils::JobSession>> GetJobSessions(std::string_view start,
                                                               std::string_view end);
  utils::Result<std::vector<utils::RestoreEvidence>> GetRestores(std::string_view start,
                                                                 std::string_view end);

 private:
  kit::sql::Config config_;
  sqlDrivers::DriverPtr sqlClient_;  // owned by the run, closed with the client
};

}  // namespace backupExecV24
