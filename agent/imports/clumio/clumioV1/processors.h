// From the Clumio API's policies and tasks to the agent's records: policy and asset pairs to
// policies, backup tasks to job sessions, restore tasks to restores. A task that has not ended
// yet is kept as a running record of the connection (clumio_running_tasks) and yields no record
// in this run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/clumio/clumioV1/client.h"
#include "agent/repositories/tool_settings.h"
#include "agent/utils/records.h"
#include "base/error/error.h"
#include "base/utils/timefmt.h"

namespace clumioV1 {

// The running-record categories.
inline constexpr char kCategoryBackup[] = "BACKUP";
inline constexpr char kCategoryRestore[] = "RESTORE";

class PolicyProcessorInterface {
 public:
  virtual ~PolicyProcessorInterface() = default;
  virtual std::vector<utils::Policy> Process(const std::vector<PolicyAsset>& pairs) const = 0;
};

class JobSessionProcessorInterface {
 public:
  virtual ~JobSessionProcessorInterface() = default;
  virtual utils::Result<std::vector<utils::JobSession>> Process(
      const std::vector<Task>& tasks) const = 0;
};

class RestoreEvidenceProcessorInterface {
 public:
  virtual ~RestoreEvidenceProcessorInterface() = default;
  virtual utils::Result<std::vector<utils::RestoreEvidence>> Process(
      const std::vector<Task>& tasks) const = 0;
};

// One policy record per pair, in order.
class PolicyProcessor final : public PolicyProcessorInterface {
 public:
  std::vector<utils::Policy> Process(const std::vector<PolicyAsset>& pairs) const override;
};

class JobSessionProcessor final : public JobSessionProcessorInterface {
 public:
  JobSessionProcessor(repositories::ToolSetting tool, ClientInterface& client,
                      std::vector<PolicyAsset> policyAssets, std::vector<Policy> policies)
      : tool(std::move(tool)),
        client(client),
        policyAssets(std::move(policyAssets)),
        policies(std::move(policies)) {}

  // The backup tasks' sessions, in order. A task of type "protection_group_backup" yields
  // nothing; a task without an end time is stored as running ("BACKUP") and yields nothing.
  utils::Result<std::vector<utils::JobSession>> Process(
      const std::vector<Task>& tasks) const override;

  repositories::ToolSetting tool;
  ClientInterface& client;
  std::vector<PolicyAsset> policyAssets;
  std::vector<Policy> policies;
};

class RestoreEvidenceProcessor final : public RestoreEvidenceProcessorInterface {
 public:
  RestoreEvidenceProcessor(repositories::ToolSetting tool, ClientInterface& client)
      : tool(std::move(tool)), client(client) {}

  // The restore tasks' records, in order. A task without an end time is stored as running
  // ("RESTORE") and yields nothing.
  utils::Result<std::vector<utils::RestoreEvidence>> Process(
      const std::vector<Task>& tasks) const override;

  repositories::ToolSetting tool;
  ClientInterface& client;
};

JobSessionProcessor GetJobSessionProcessor(repositories::ToolSetting tool, ClientInterface& client,
                                           std::vector<PolicyAsset> policyAssets,
                                           std::vector<Policy> policies);
RestoreEvidenceProcessor GetRestoreEvidenceProcessor(repositories::ToolSetting tool,
                                                     ClientInterface& client);

// A session's Logs: the last MAX_LOGS details, without those that lack a message, severity or
// timestamp, messages of 2048 bytes or more cut to 2044 bytes and "...", dates in Unix seconds.
// "[]" when none is kept; a timestamp that does not parse fails the whole conversion.
utils::Result<std::string> convertLogsToJson(const std::vector<TaskDetail>& details);

// The operation type a policy must hold for a task's asset type.
std::string getAssetOperationType(std::string_view assetType);

// The operation of the task's policy that matches its asset type; {asset type, "days", 0} when
// there is none.
PolicyOperation getPolicyOperation(const Task& task, const std::vector<Policy>& policies,
                                   const PolicyAsset& policyAsset);

// "full" for snapshots and seedings, "transactional" for log backups, else "incremental".
std::string getJobLevel(std::string_view taskType);

// The end of the backup's retention in Unix seconds: the start plus the operation's retention,
// added on the calendar of `location`; without a start time, the creation time. A time that
// does not parse gives now.
int64_t getRetentionTimestamp(const Task& task, const PolicyOperation& operation,
                              const utils::Zone& location);

}  // namespace clumioV1
