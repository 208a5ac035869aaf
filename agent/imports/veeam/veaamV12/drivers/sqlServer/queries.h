// The statements of the importer that take values, as SQL Server reads them. Window bounds are
// the literals of WindowLiteral; every id read from the product is a bound "?" placeholder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace veeamV12::sqlServer {

// A window text "YYYY-MM-DD hh:mm:ss" as the literal 'YYYY-MM-DDThh:mm:ss' (without quotes),
// which SQL Server reads alike under every language and date format; a reading before 1753,
// which datetime cannot hold, becomes 1753-01-01T00:00:00.
// (Kept here until the importer kit's window piece takes this form of window text.)
utils::Result<std::string> WindowLiteral(std::string_view dateTime);

// The restores that ended in the window; `start` and `end` are WindowLiteral texts.
std::string QueryRestores(std::string_view start, std::string_view end);

// The options of one media pool; binds the pool id.
std::string QueryMediaPool();

// The root jobs with the objects they protect.
std::string QueryPolicies();
// The names of the jobs linked to a tape job; binds the job id.
std::string QueryLinkedJobs();
// The repositories linked to a tape job; binds the job id.
std::string QueryLinkedRepositories();
// The job names of the backups kept in a repository; binds the repository id (twice).
std::string QueryAssetsFromRepository();
// The host ids in a file tape job's options, joined with ", "; binds the job id.
std::string QueryFileTapeJobHostIds();
// The names of `count` tape hosts by id, ordered by id; binds each id.
std::string QueryFileTapeJobHostNames(std::size_t count);
// The worker jobs of a policy job; binds the policy job id.
std::string QueryGetWorkers();
// The sessions of a job that ended in the window (WindowLiteral texts); binds the job id.
std::string QueryJobSessions(std::string_view start, std::string_view end);
// The object names of the tasks of a session's child sessions; binds the session id.
std::string QueryVBRTaskSessions();
// The object names of a session's own tasks; binds the session id.
std::string QueryTaskSessions();
// The machines a tape backup session wrote: (virtual machine name, host name); binds the id.
std::string QueryBackupToTapeHosts();
// The log entries of a session that are not successes: (title, status, start in Unix
// seconds). Version 12 and later read the session log table (binds the session id); version
// 11 reads the task sessions' log XML of the session and its child sessions (binds the session
// id twice).
std::string QueryGetJobSessionLogs(int version);

}  // namespace veeamV12::sqlServer
