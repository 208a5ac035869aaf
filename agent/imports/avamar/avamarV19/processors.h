// How Avamar's groups and report rows become the agent's records: policies with their assets,
// backup and replication job sessions, and restores.
//
//   auto statusCodes = avamarV19::parseStatusCodes();        // the built-in status table
//   auto policies = avamarV19::GetPolicyProcessor(client)->ProcessPolicies(groups);
//
// The processors ask the client for what the rows do not hold (datasets, members, a
// replication's group, session logs); the first error ends a step and is returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/imports/avamar/avamarV19/client.h"
#include "agent/utils/records.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace utils {
class Clock;
}

namespace avamarV19 {

// One entry of the status table.
struct StatusCodeType {
  int64_t Code = 0;
  std::string Label;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &StatusCodeType::Code),
                           json::Field("label", &StatusCodeType::Label));
  }
  friend bool operator==(const StatusCodeType&, const StatusCodeType&) = default;
};

// The built-in status table: a JSON list of 49 entries, read at the start of every run.
extern const std::string_view StatusCodeJson;
// The label of every code that the table lacks.
inline constexpr int64_t statusCodeDefaultCode = 30998;
inline constexpr std::string_view statusCodeDefaultLabel = "30998 - Unknown";
// The status of a session that gets no log entries.
inline constexpr int64_t SuccessStatusCode = 30000;

// The status table read from `text`.
utils::Result<std::vector<StatusCodeType>> parseStatusCodes(std::string_view text = StatusCodeJson);

// "/Daily" for a group Daily in the domain "/", "/clients/Daily" in "/clients".
std::string resolvePolicyName(const std::string& domain, const std::string& group);
// The label of the last entry with this code; "30998 - Unknown" when there is none.
std::string resolveStatusCode(const std::vector<StatusCodeType>& statusCodeList, int64_t code);
// The session's assets: the Hyper-V machines of the backup log for plugins 3032 and 3033
// (empty text when the log names none), otherwise the client alone.
std::string resolveAsset(const std::string& client, int64_t pluginNumber,
                         const std::string& backupLog);
// The session's log entries: the error text, or else the two summaries joined by a blank, in
// parts of at most 2048 bytes, the first ten kept, each non-empty part an entry with `date`
// and the error code. "[]" when no part is kept.
std::string resolveLogs(const std::string& errorText, const std::string& statusSummary,
                        const std::string& errorSummary, int64_t errorCode,
                        const std::string& date);
// "full", "differential" or "incremental", from the backup log.
std::string resolveJobLevel(const std::string& backupLog);
bool hasDifferentialFlag(const std::string& backupLog);
// The machines named "target[n]=<name>" in the log, as the Assets text; empty text for none.
std::string getHypervVMsFromBackupLog(const std::string& backupLog);
// A wid ending in "#" and digits: a sub-session of a replication, not delivered.
bool isReplicationSubSession(const std::string& wid);
bool isHypervPlugin(int64_t pluginNumber);
bool isHypervVM(const std::string& targetValue);

class PolicyProcessor {
 public:
  virtual ~PolicyProcessor() = default;
  virtual utils::Result<std::vector<utils::Policy>> ProcessPolicies(
      const std::vector<policyItem>& groups) = 0;
};

class JobSessionProcessor {
 public:
  virtual ~JobSessionProcessor() = default;
  // The backups' sessions first, then the replications'.
  virtual utils::Result<std::vector<utils::JobSession>> ProcessJobSessions(
      const std::vector<backupItem>& backups, const std::vector<replicationItem>& replications) = 0;
};

class RestoreProcessor {
 public:
  virtual ~RestoreProcessor() = default;
  virtual utils::Result<std::vector<utils::RestoreEvidence>> ProcessRestores(
      const std::vector<restoreItem>& restores) = 0;
};

class AvamarPolicyProcessor final : public PolicyProcessor {
 public:
  explicit AvamarPolicyProcessor(Client& client) : client_(client) {}
  utils::Result<std::vector<utils::Policy>> ProcessPolicies(
      const std::vector<policyItem>& groups) override;

 private:
  Client& client_;
};

class AvamarJobSessionProcessor final : public JobSessionProcessor {
 public:
  // `clock` null: the process-wide clock (the 72-hour rule of backup logs, "No End Date").
  AvamarJobSessionProcessor(Client& client, std::vector<StatusCodeType> statusCodeList,
                            const utils::Clock* clock = nullptr)
      : client_(client), statusCodeList_(std::move(statusCodeList)), clock_(clock) {}
  utils::Result<std::vector<utils::JobSession>> ProcessJobSessions(
      const std::vector<backupItem>& backups,
      const std::vector<replicationItem>& replications) override;

 private:
  utils::Status processBackups(const std::vector<backupItem>& backups,
                               std::vector<utils::JobSession>& out);
  utils::Status processReplications(const std::vector<replicationItem>& replications,
                                    std::vector<utils::JobSession>& out);
  utils::Result<std::string> sessionLogs(int64_t statusCode, const std::string& sessionId,
                                         const std::string& statusSummary,
                                         const std::string& errorSummary, int64_t errorCode,
                                         int64_t endTime);

  Client& client_;
  std::vector<StatusCodeType> statusCodeList_;
  const utils::Clock* clock_;
};

class AvamarRestoreProcessor final : public RestoreProcessor {
 public:
  AvamarRestoreProcessor(Client& client, std::vector<StatusCodeType> statusCodeList)
      : client_(client), statusCodeList_(std::move(statusCodeList)) {}
  utils::Result<std::vector<utils::RestoreEvidence>> ProcessRestores(
      const std::vector<restoreItem>& restores) override;

 private:
  Client& client_;
  std::vector<StatusCodeType> statusCodeList_;
};

std::unique_ptr<PolicyProcessor> GetPolicyProcessor(Client& client);
std::unique_ptr<JobSessionProcessor> GetJobSessionProcessor(
    Client& client, std::vector<StatusCodeType> statusCodeList, const utils::Clock* clock = nullptr);
std::unique_ptr<RestoreProcessor> GetRestoreProcessor(Client& client,
                                                      std::vector<StatusCodeType> statusCodeList);

}  // namespace avamarV19
