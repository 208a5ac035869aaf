// Turns the Druva API records of all workloads into the records the hub takes, storing the
// jobs still running as running records of the connection.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/imports/druva/druvaV1/api/client.h"
#include "agent/imports/druva/druvaV1/api/records.h"
#include "agent/repositories/tool_settings.h"
#include "agent/utils/records.h"
#include "base/json/json.h"

namespace druvaV1 {

// A job or restore still running at the end of a window, kept in running_jobs; the times are
// that run's window (UTC texts), never the job's own.
struct RunningJobSession {
  int64_t JobId = 0;
  std::string Endpoint;
  std::string StartTime;
  std::string EndTime;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("job_id", &RunningJobSession::JobId),
                           json::Field("endpoint", &RunningJobSession::Endpoint),
                           json::Field("start_time", &RunningJobSession::StartTime),
                           json::Field("end_time", &RunningJobSession::EndTime));
  }
  std::string ToString() const { return json::Marshal(*this); }
};

// "<workload key>|<id>": one job of the service.
inline std::string JobKey(const std::string& endpoint, int64_t id) {
  return endpoint + "|" + std::to_string(id);
}

// What a run already knows of its jobs, so that each is delivered once and stored once.
struct JobKeys {
  std::set<std::string> delivered;  // finished in this run's list
  std::set<std::string> stored;     // rows of the connection, and rows stored in this run
};

// The policy a session ran under: the first record matching both ids, else the last one
// matching the policy id with backupset "Unknown", else "Unknown|Unknown|Unknown".
api::Policy getJobPolicy(const api::JobSession& jobSession, const std::vector<api::Policy>& policies);

// The smallest end of the policy's tiers above 0, counted by the calendar from the session's
// start in its own offset; 0 when no tier is above 0.
int64_t getRetentionTimestamp(const api::JobSession& jobSession, const api::Policy& policy,
                              const utils::Zone& location);

// [{"name": asset}].
std::string convertAssetToJson(const std::string& asset);

bool isFailure(const std::string& statusName);

class JobSessionProcessor {
 public:
  JobSessionProcessor(repositories::ToolSetting tool, api::ApiClient& client,
                      std::vector<api::Policy> policies, std::string fromDate, std::string toDate)
      : tool_(std::move(tool)), client_(client), policies_(std::move(policies)),
        fromDate_(std::move(fromDate)), toDate_(std::move(toDate)) {}

  // One JobSession per finished record (the first of each job); running records are stored
  // unless delivered or stored already.
  utils::Result<std::vector<utils::JobSession>> Process(const std::vector<api::JobSession>& jobSessions,
                                                        JobKeys& keys) const;

  utils::Result<std::string> convertLogsToJson(const api::JobSession& jobSession) const;

 private:
  repositories::ToolSetting tool_;
  api::ApiClient& client_;
  std::vector<api::Policy> policies_;
  std::string fromDate_;
  std::string toDate_;
};

}  // namespace druvaV1
