// The console database: the three statements, their rows and the client that runs them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/kit/sql/settings.h"
#include "agent/sqlDrivers/sqlDrivers.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace arcServeUDPV9 {

// One job history row. Times are style-126 texts in UTC.
struct Session {
  std::string SessionId;
  std::string PolicyName;
  std::string StartTime;
  std::string EndTime;
  int64_t Status = 0;
  int64_t Size = 0;
  int64_t Type = 0;
  int64_t Level = 0;
  std::string Client;
  std::string Logs;
  std::string PolicyXML;
  int64_t RetentionFlag = 0;
};

// One restore job row; Log holds the job's messages joined by the log separator.
struct RestoreSession {
  std::string SessionId;
  std::string StartTime;
  std::string EndTime;
  int64_t Status = 0;
  std::string Log;
};

// The statements; the window bounds are the agent's own 'YYYY-MM-DDThh:mm:ss' UTC texts.
std::string PoliciesStatement();
std::string JobSessionsStatement(std::string_view start, std::string_view end);
std::string RestoresStatement(std::string_view start, std::string_view end);

class ArcServeUDPClient {
 public:
  explicit ArcServeUDPClient(kit::sql::Config config) : config_(std::move(config)) {}

  // Makes, configures and connects the driver; each failure located here.
  utils::Status Setup();
  utils::Result<std::vector<utils::Policy>> GetPolicies();
  utils::Result<std::vector<Session>> GetJobSessions(std::string_view start, std::string_view end);
  utils::Result<std::vector<RestoreSession>> GetRestoreEvidences(std::string_view start,
                                                                 std::string_view end);

 private:
  kit::sql::Config config_;
  sqlDrivers::DriverPtr sqlClient_;  // owned by the run, closed with the client
};

}  // namespace arcServeUDPV9
