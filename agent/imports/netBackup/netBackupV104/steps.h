// The steps of a run: policies and protection plans, job sessions, restores. Each reads the
// server through the run's client, fans its per-entry work out to at most ten tasks, and joins
// them before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/kit/running.h"
#include "agent/imports/netBackup/netBackupV104/client.h"
#include "agent/imports/netBackup/netBackupV104/timings.h"
#include "agent/imports/netBackup/netBackupV104/types.h"
#include "base/error/error.h"

namespace netBackupV104 {

inline constexpr int kMaxTasks = 10;

inline constexpr char kBackupTypeFilter[] =
    "(jobType eq 'BACKUP' or jobType eq 'ARCHIVE' or jobType eq 'DBBACKUP' or jobType eq "
    "'REPLICATE' or jobType eq 'CLOUD_SNAPSHOT_REPLICATE' or jobType eq 'VERIFY' or jobType eq "
    "'DUPLICATE' or jobType eq 'GENERIC' or jobType eq 'SNAPSHOT' or jobType eq 'SNAPREPLICATE' "
    "or jobType eq 'DQTS' or jobType eq 'MCONTENTS' or jobType eq 'SNAPDUPE')";
inline constexpr char kRestoreTypeFilter[] = "(jobType eq 'RESTORE' or jobType eq 'DBRECOVER')";
inline constexpr char kFallbackLogMessage[] =
    "The log retrieval failed due to one of the following reasons: no logs were generated, "
    "insufficient permissions, disabled logging or network issues.";
inline constexpr char kTimeLayout[] = "2006-01-02T15:04:05.000Z";

// What one run's steps share: the client, the connection's id, the stored rows the run
// consumed (deleted after the delivery), and the orphans the steps found.
struct RunContext {
  NetBackupClient& client;
  std::string connection_id;
  kit::RunningRecords& running;
  std::vector<jobSessionListData> JobSessionChildren;
  std::vector<jobSessionListData> RestoreChildren;
  RunTimes* times = nullptr;  // the benchmark's, or none
};

// The window start as the job filters take it: UTC, "2006-01-02T15:04:05.000Z", the fraction
// cut to three digits.
utils::Result<std::string> convertDateToApiFormat(std::string_view rfc3339);

// "endTime ge <start> and <types> and state eq 'DONE'".
std::string JobFilter(std::string_view start, std::string_view types);

utils::Result<std::vector<policyItem>> GetPolicies(NetBackupClient& client);
utils::Result<std::vector<jobSessionItem>> GetJobSessions(RunContext& run, std::string_view start);
utils::Result<std::vector<restoreItem>> GetRestores(RunContext& run, std::string_view start);

// The pieces of the job-session step, pure.
// The level name of a schedule type; `unknown` is set for a type that has none.
std::string getJobLevel(std::string_view scheduleType, bool& unknown);
// The type name of a server job type; `unknown` is set for a type that has none.
std::string getJobType(std::string_view jobType, bool& unknown);
bool isValidJobType(std::string_view jobType);
// A failed family's log entries (error, warning and critical) from its members' try-logs, in
// order; the fallback entry dated `now` when there is none; the first ten, as JSON.
std::string extractErrorLogs(const std::vector<const tryLogsResponse*>& logs, int64_t now);
// One parent's result as the session row; DQTS, MCONTENTS and SNAPDUPE are not rows (nullopt).
utils::Result<std::optional<jobSessionItem>> convertJobSession(jobSessionResponse response);
utils::Result<restoreItem> convertRestore(const jobSessionResponse& response);

// A job the server answered 404 for, or whose detail did not decode, is left out with a warning.
void LeaveOut(const jobSessionListData& parent, const utils::Error& cause);

namespace detail {
// Runs fn(0) ... fn(n - 1) on at most kMaxTasks tasks; once one has failed no further one
// starts. The last error is returned after every started task has ended.
utils::Status FanOut(std::size_t n, const std::function<utils::Status(std::size_t)>& fn);
}  // namespace detail

}  // namespace netBackupV104
