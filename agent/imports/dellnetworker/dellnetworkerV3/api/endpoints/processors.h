// The processors of the NetWorker importer: pure functions from the API's records to the agent's
// records and the decisions the steps take on them (which jobs are imported, levels, statuses,
// sizes, log entries, assets, policy names). Only getJobLevel and isValidImportJobType touch the
// run's message list, with their warnings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/dellnetworker/dellnetworkerV3/api/endpoints/types.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace dellnetworkerV3::endpoints {

// What the steps gather for one main job.
struct jobSessionData {
  std::string PolicyName;
  std::string WorkflowName;
  std::string ActionName;
  std::string Level;  // a NetWorker level word
  int64_t Size = 0;   // bytes
  std::string ExpirationAt;  // RFC 3339
  std::vector<utils::JobSessionAsset> Assets;
  std::vector<utils::JobSessionLog> Logs;
};

// "Policy|Workflow|Action": each of the first two followed by "|" when not empty; the action,
// or "Unknown" when it is empty.
std::string parsePolicyName(std::string_view policyName, std::string_view workflowName,
                            std::string_view actionName);

// The completion status when present and not empty; otherwise "Failed" for a non-zero exit
// code, else "Succeeded".
std::string getJobStatus(const Job& job);

// Bytes of an amount: "KB", "MB", "GB" and "TB" (exactly so written) scaled by 1024, 1024²,
// 1024³ and 1024⁴; any other unit ("Byte" among them) as it is. An amount beyond 64 bits fails.
utils::Result<int64_t> parseSizeToBytes(const Size& size);
// total + bytes; a sum beyond 64 bits fails.
utils::Status addBytes(int64_t& total, int64_t bytes);

// A job level name for a NetWorker level word; an unknown word gives "not_defined" and the
// warning "Job level not defined: %s".
std::string getJobLevel(std::string_view level);
// The group's level so far and the next job's level word: the first non-empty word is taken,
// a later non-empty word replaces it unless the current one is an incremental kind ("1",
// "Incr", "incr", "TxnLog", "txnlog", "IncrSynthFull", "incr_synth_full"), which stays.
std::string getBackupLevel(std::string_view current, std::string_view level);

// Whether jobs of this type are imported; a type that is neither imported nor known adds the
// warning "Job type not defined: %s" (once per text and run).
bool isValidImportJobType(std::string_view jobType);

bool isMainJob(const Job& job);
bool isCloneJob(const Job& job);
bool isWorkflowJob(const Job& job);
// A present completion status other than "Succeeded" (an empty one too), or a non-zero exit code.
bool isFailureJob(const Job& job);
bool isSavingSession(const Session& session);
bool sessionHasSaveSetId(const Session& session);
// "copy" for a clone job, "backup" for any other.
std::string getJobType(const Job& job);

// A failing job as a log entry: its end time in Unix seconds ("0" when unreadable), no error
// code, its message cut over 2048 bytes, "PLV-ERROR" for an empty one.
utils::JobSessionLog parseJobSessionLog(const Job& job);

// The job group's view of a main job that is no clone: policy and workflow names from the
// workflow job, the action name, the level, the failure logs (only for a failed main job, at
// most ten collected) and the clients.
jobSessionData getBackupJobSessionDataFromJobs(const std::vector<Job>& dependentJobs,
                                               const Job& parentJob);

// The save set identifiers of the sessions that have one, in order, repeats kept.
std::vector<std::string> saveSetIds(const std::vector<Session>& sessions);

// A clone job's data from its group and its own sessions.
utils::Result<jobSessionData> getCloneJobSessionData(const Job& job,
                                                     const std::vector<Job>& dependentJobs,
                                                     const std::vector<Session>& sessions);

// The JSON texts of a session's assets and logs: the empty text for an empty list; repeats
// removed (by name; by message) keeping the first; logs capped at ten.
std::vector<utils::JobSessionAsset> removeDuplicatedAssets(
    const std::vector<utils::JobSessionAsset>& assets);
std::vector<utils::JobSessionLog> removeDuplicatedLogs(const std::vector<utils::JobSessionLog>& logs);
std::string parseJobSessionAssetsToJsonString(const std::vector<utils::JobSessionAsset>& assets);
std::string parseJobSessionLogsToJsonString(const std::vector<utils::JobSessionLog>& logs);

// The session of a main job from its gathered data and converted times. getJobLevel may warn.
utils::JobSession PrepareJobSession(const Job& job, const jobSessionData& data, int64_t startTime,
                                    int64_t endTime, int64_t expirationAt, std::string assets,
                                    std::string logs);

// How a protection group's assets are found.
enum class AssetLookup {
  kNone,        // no assets, no request
  kClients,     // the clients of the group's name
  kVMs,         // the virtual machines of the VMware selection's identifiers
  kNASDevices,  // the NAS devices of the work items
};
bool isProtectionGroupClient(const ProtectionGroup& group);
bool isProtectionGroupVmware(const ProtectionGroup& group);
bool isProtectionGroupNASDevice(const ProtectionGroup& group);
AssetLookup assetLookupOf(const ProtectionGroup& group);

// Whether an action gives policy rows: its "backup" or "clone" data is present.
bool isBackupOrCloneAction(const Action& action);
// The rows of one action: one per asset in order, or one with the empty asset name.
std::vector<utils::Policy> policyRows(const std::string& policyName,
                                      const std::vector<std::string>& assets);

}  // namespace dellnetworkerV3::endpoints
