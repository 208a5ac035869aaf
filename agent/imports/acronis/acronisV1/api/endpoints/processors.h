// The processors: pure functions that turn decoded Acronis answers into the agent's records.
// They send nothing; what they need from the product (a resource's name) comes in as a
// function, so they are tested with tables of cases.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/imports/acronis/acronisV1/api/endpoints/types.h"
#include "agent/utils/records.h"
#include "base/error/error.h"

namespace acronisV1::endpoints {

// Whether a result code means success: "ok" in any letter case.
bool isSuccess(const std::string& code);

// The job type of a task: "replication" for a replication plan, else by the policy type
// ("backup", "replicate", anything holding "backup"); any other type is "backup" after the
// warning "Job type not defined: <type>" in the run's messages (once per distinct type).
std::string resolveJobType(const Task& task);

// The type of the table above without the warning; `defined` tells whether the policy type
// was in the table.
struct JobTypeMatch {
  std::string type;
  bool defined = true;
};
JobTypeMatch MatchJobType(const Task& task);

// Where the log entries of a task come from.
enum class LogSource {
  kNone,         // the task succeeded: no entries
  kResultError,  // one entry from the task's result error
  kActivities,   // the warnings of the task's activities
};

struct JobSessionProcessor {
  static LogSource LogSourceOf(const Task& task);
  // The one entry of a failed task whose result carries an error, dated `start` (Unix seconds).
  static utils::JobSessionLog ResultErrorLog(const Task& task, int64_t start);
  // The entries of one activity page: one per warning, in order, dated with the activity's
  // creation time. A creation time that is not RFC 3339 fails (located).
  static utils::Result<std::vector<utils::JobSessionLog>> ActivityLogs(
      const ActivityResponse& page);
  // The session's `Logs` text: empty without entries; else the last MAX_LOGS entries, each
  // message longer than MAX_LOG_MESSAGE_LENGTH bytes cut to its first 2044 bytes and "...",
  // an empty message replaced by the entry's code.
  static std::string LogsText(std::vector<utils::JobSessionLog> entries);
  // The session's `Assets` text: a list of the task's resource, or empty without a name.
  static std::string AssetsText(const Task& task);
  // The session of a task, with its log entries. A task time that is not RFC 3339 fails with
  // the parser's error (not located).
  static utils::Result<utils::JobSession> ToJobSession(const Task& task,
                                                       std::vector<utils::JobSessionLog> logs);
};

struct RestoreProcessor {
  // The restore of a recovery task. A task time that is not RFC 3339 fails, located, with the
  // date text as debug data.
  static utils::Result<utils::RestoreEvidence> ToRestore(const Task& task);
};

// A resource's name by its id, asked from the product.
using ResourceLookup = std::function<utils::Result<std::string>(const std::string& id)>;
// Resource names asked so far in one policy walk, by id.
using ResourceNameCache = std::map<std::string, std::string>;

struct PolicyProcessor {
  // The policy and asset pairs of one page: for each item with a policy, one pair per applied
  // resource, in order. A name is taken from the cache when it holds a non-empty one, else
  // asked through `lookup` and stored. The lookup's error ends the page (located).
  static utils::Result<std::vector<utils::Policy>> ToPolicies(const PolicyResponse& page,
                                                              ResourceNameCache& cache,
                                                              const ResourceLookup& lookup);
};

}  // namespace acronisV1::endpoints
