// The importer's processors: the server's rows turned into the agent's records.
//
//   IBMStorageProtectPolicyProcessor policies;          // schedules and their nodes
//   IBMStorageProtectJobSessionProcessor sessions(client); // sends retention and log commands
//   IBMStorageProtectRestoreProcessor restores;
//
// The session processor looks up each session's retention and activity log through the
// client; everything else here is a pure function of the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/client.h"
#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/types.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace IBMStorageProtectV8122 {

class IBMStorageProtectPolicyProcessor {
 public:
  // One policy and asset pair per row, in order; nothing dropped or merged.
  std::vector<utils::Policy> ProcessPolicies(const std::vector<policyItem>& rows) const;
};

// The session records of a call, and the policy pairs that the policy command does not know
// (sessions outside any schedule, the virtual machines of VMware sessions).
struct ProcessedJobSessions {
  std::vector<utils::JobSession> JobSessions;
  std::vector<utils::Policy> Policies;
};

class IBMStorageProtectJobSessionProcessor {
 public:
  explicit IBMStorageProtectJobSessionProcessor(Client& client) : client_(client) {}

  // The first error (a retention command that failed other than with status 500, a log
  // command, an encoding) ends the call; the records made so far are dropped.
  utils::Result<ProcessedJobSessions> ProcessJobSessions(const std::vector<jobSessionItem>& rows);

 private:
  Client& client_;
};

class IBMStorageProtectRestoreProcessor {
 public:
  std::vector<utils::RestoreEvidence> ProcessRestores(const std::vector<restoreItem>& rows) const;
};

// Names.
// "<schedule> (<domain>)"; the schedule alone without a domain.
std::string makePolicyName(const std::optional<std::string>& domainName,
                           std::string_view scheduleName);
// "<node> (<tcp name>)", or whichever of the two there is.
std::string makeAssetName(std::string_view nodeName, const std::optional<std::string>& tcpName);
// The schedule, or what stands in for it: "(IDB) localhost", "(RPL) <address>", "(EXT) <node>".
std::string getPolicyName(const jobSessionItem& row);
// The one asset of a session.
std::vector<utils::JobSessionAsset> assetResolve(const jobSessionItem& row);
// Whether `list` holds a row with the same schedule, domain, node and TCP name (an absent
// domain or TCP name as empty text).
bool isPolicyInList(const policyItem& policy, const std::vector<policyItem>& list);

// Vocabulary. Texts outside the tables are reported as warnings of the run.
std::string getJobLevel(const std::optional<std::string>& level, std::string_view sessionType);
std::string getJobType(std::string_view sessionType);
// "E", "D", "W" or "S".
bool isSeverityAlert(std::string_view severity);

// Expiration in Unix seconds from the row's retention texts (after the retention lookup).
int64_t getJobRetentionTimestamp(const jobSessionItem& row);

// The session numbers whose activity-log rows belong to the session: its own number and, for
// other than database backups, the numbers its details list after "SESSION_LIST: ".
std::string getSessionList(const jobSessionItem& row);
// The session's log entries as JSON text (at most MAX_LOGS), or empty text: no command is sent
// for a successful session without an alert. The client's error comes back unchanged.
utils::Result<std::string> logResolve(Client& client, const jobSessionItem& row);

}  // namespace IBMStorageProtectV8122
