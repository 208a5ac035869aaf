// The administrative SELECT commands that the importer sends, as texts.
//
// Window times are the importer's own texts ("2024-05-01 10:00:00") and seconds its own numbers.
// Names read from the server (nodes, schedules) are written only as quoted literals of the
// command language with every single quote doubled, and a session list only as decimal numbers
// joined by commas, so no product text can change what a command does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace IBMStorageProtectV8122 {

// Session types of the summary table.
bool isDBBackupJob(std::string_view type);     // FULL_DBBACKUP, INCR_DBBACKUP, DIFF_DBBACKUP
bool isArchiveJobType(std::string_view type);  // ARCHIVE

// The schedules and the nodes associated with them.
std::string queryPolicies();
// The summary command and the events command of the job sessions ending in the window.
std::string querySummary(std::string_view start, std::string_view end);
std::string queryEvents(std::string_view start, std::string_view end);
// The restore and retrieve sessions ending in the window.
std::string queryRestores(std::string_view start, std::string_view end);

// `end` limited to an hour after `start`.
std::pair<int64_t, int64_t> restrictTimeRangeToOneHour(int64_t start, int64_t end);

// The retention of the objects a node stored between `start` and `end` (Unix seconds, used as
// given): the archive form for the type "ARCHIVE", the backup form for any other. Both read
// the copy groups of the node's own domain in its ACTIVE policy set.
std::string queryRetention(int64_t start, int64_t end, std::string_view nodeName,
                           std::string_view sessionType);

// The warning, error, severe and diagnostic activity-log rows of one session between `start`
// and `end` (Unix seconds). Database backups are looked up by their process numbers; any other
// type by the node and schedule names and, when the list holds any, the session numbers.
// Nothing (no command) when the node name, the schedule name and the list's numbers are all
// empty, and for a database backup without a number.
std::optional<std::string> queryLogs(int64_t start, int64_t end, std::string_view nodeName,
                                     std::string_view scheduleName, std::string_view sessionList,
                                     std::string_view sessionType);

// `text` as a quoted literal: "O'BRIEN" -> "'O''BRIEN'".
std::string quoteLiteral(std::string_view text);

// The decimal numbers of a comma-separated list, each trimmed of blanks, joined by commas;
// items that are not decimal integers are left out ("17, 18,x" -> "17,18").
std::string decimalList(std::string_view list);

}  // namespace IBMStorageProtectV8122
