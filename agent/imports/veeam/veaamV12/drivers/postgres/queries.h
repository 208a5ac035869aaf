// The statements of the importer that take values, as PostgreSQL reads them. Window bounds are
// "YYYY-MM-DD hh:mm:ss" texts, the zone a zone-database name; every id read from the product is
// a bound "$n" placeholder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veeamV12::postgres {

// The restores that ended in the window, their times read as clocks of `zone`.
std::string QueryRestores(std::string_view zone, std::string_view start, std::string_view end);

// The options of one media pool; binds the pool id.
std::string QueryMediaPool();

// The root jobs with the objects they protect.
std::string QueryPolicies();
// The names of the jobs linked to a tape job; binds the job id.
std::string QueryLinkedJobs();
// The repositories linked to a tape job; binds the job id.
std::string QueryLinkedRepositories();
// The job names of the backups kept in a repository; binds the repository id.
std::string QueryAssetsFromRepository();
// The host ids in a file tape job's options, joined with ", "; binds the job id.
std::string QueryFileTapeJobHostIds();
// The names of `count` tape hosts by id, ordered by id; binds each id.
std::string QueryFileTapeJobHostNames(std::size_t count);
// The worker jobs of a policy job; binds the policy job id.
std::string QueryGetWorkers();
// The sessions of a job that ended in the window, times read as clocks of `zone`; binds the job id.
std::string QueryJobSessions(std::string_view zone, std::string_view start, std::string_view end);
// The object names of the tasks of a session's child sessions; binds the session id.
std::string QueryVBRTaskSessions();
// The object names of a session's own tasks; binds the session id.
std::string QueryTaskSessions();
// The machines a tape backup session wrote: (virtual machine name, host name); binds the id.
std::string QueryBackupToTapeHosts();
// The first ten log entries of a session that are not successes: (title, status, start in
// Unix seconds); binds the session id.
std::string QueryGetJobSessionLogs();

}  // namespace veeamV12::postgres
