#include "agent/imports/veeam/veaamV12/drivers/sqlServer/queries.h"

#include <fmt/format.h>

#include "agent/imports/kit/sql/unix_seconds.h"
#include "agent/imports/kit/sql/window.h"
#include "base/utils/timefmt.h"

namespace veeamV12::sqlServer {

using kit::sql::UnixSeconds;
using kit::sql::UtcUnixSeconds;

utils::Result<std::string> WindowLiteral(std::string_view dateTime) {
  auto t = utils::Parse(utils::kLayoutDateTime, dateTime);
  if (!t) return utils::Fail(t.error());
  return kit::sql::DatetimeText(*t);
}

std::string QueryRestores(std::string_view start, std::string_view end) {
  return fmt::format(R"(SELECT
CAST(rts.session_id AS NVARCHAR(36)) AS session_id,
CASE
WHEN rts.creation_time IS NOT NULL THEN {0}
ELSE NULL
END AS start_time,
CASE
WHEN rts.end_time IS NOT NULL THEN {1}
ELSE NULL
END AS end_time,
rts.status,
ISNULL(
(SELECT SUM(item_size) FROM [dbo].[Audit.RestoredItems]
WHERE restore_session_id = rts.session_id
),
0
) AS size
FROM [Backup.Model.RestoreTaskSessions] AS rts
WHERE
rts.end_time >= '{2}'
AND rts.end_time < '{3}'
AND rts.end_time != '1900-01-01 00:00:00')",
                     UnixSeconds("rts.creation_time"), UnixSeconds("rts.end_time"), start, end);
}

std::string QueryMediaPool() {
  return R"(SELECT CAST(mp.options AS NVARCHAR(MAX)) AS options
FROM [WmiServer.MediaPoolsView] mp
WHERE mp.id = ?)";
}

std::string QueryPolicies() {
  return R"(SELECT
CAST(bjbs.id AS NVARCHAR(36)) AS session_id,
bjbs.name AS policy_name,
ojv.obj_name AS asset,
hv.name AS host_name,
bjbs.type AS job_type,
ojv.obj_type
FROM BJobs as bjbs
LEFT JOIN [WmiServer.ObjectsInJobsView] ojv ON ojv.job_id = bjbs.id
LEFT JOIN [WmiServer.HostsView] hv ON ojv.host_id = hv.id
WHERE bjbs.parent_job_id IS NULL
AND bjbs.policy_job_id IS NULL
AND bjbs.type not in (100, 22000))";
}

std::string QueryLinkedJobs() {
  return R"(SELECT bjs.name
FROM [BJobs] bjs
JOIN [LinkedJobs] l ON l.linked_job_id = bjs.id
WHERE l.job_id = ?)";
}

std::string QueryLinkedRepositories() {
  return R"(SELECT CAST(lbr.linked_backup_repository_id AS NVARCHAR(36)) AS repository_id
FROM [LinkedBackupRepositories] lbr
WHERE lbr.job_id = ?)";
}

std::string QueryAssetsFromRepository() {
  return R"(SELECT DISTINCT backups.job_name
FROM [dbo].[Backup.Model.Backups] backups
LEFT JOIN [dbo].[Backup.Model.NasBackupJobBackupLocations] nas_locations
ON nas_locations.backup_id = backups.id
LEFT JOIN [dbo].[BackupRepositories] repositories ON repositories.id = backups.repository_id
LEFT JOIN [Backup.Options.View] backup_options ON backup_options.backup_id = backups.parent_backup_id
INNER JOIN [ReportBackupViewModels] report ON report.id = backups.id
WHERE (backups.repository_id = ?
OR (nas_locations.repository_id = ? AND nas_locations.type IN (1, 2, 3)))
AND 0 IN (SELECT * FROM [dbo].[IsChildBackup](backups.[job_target_type], backups.[backup_policy_tag], backups.[parent_backup_id]))
AND NOT EXISTS (SELECT 1 FROM [dbo].[Backup.Model.NasBackups] nas_backups
WHERE nas_backups.id = backups.id AND nas_backups.is_copy_in_progress = 1)
AND backups.is_shadow = 0)";
}

std::string QueryFileTapeJobHostIds() {
  return R"(SELECT STUFF((
SELECT ', ' + x.value('(text())[1]', 'NVARCHAR(50)')
FROM j.options.nodes('//Selection/BackupSelectionBase/HostId') AS hosts(x)
FOR XML PATH('')
), 1, 2, '') AS host_ids
FROM [Tape.Jobs] j
WHERE j.id = ?)";
}

std::string QueryFileTapeJobHostNames(std::size_t count) {
  std::string placeholders;
  for (std::size_t i = 0; i < count; ++i) placeholders += i == 0 ? "?" : ", ?";
  return fmt::format(R"(SELECT h.name
FROM [Tape.hosts] h
WHERE h.id IN ({})
ORDER BY h.id)",
                     placeholders);
}

std::string QueryGetWorkers() {
  return R"(SELECT CAST(bjs.id AS NVARCHAR(36)) AS session_id, bjs.target_file
FROM BJobs bjs
WHERE bjs.policy_job_id = ?)";
}

std::string QueryJobSessions(std::string_view start, std::string_view end) {
  return fmt::format(R"(SELECT
jbv.job_name AS policy_name,
jbv.result AS status,
CAST(jbv.id AS NVARCHAR(36)) AS session_id,
{0} AS start_time,
{1} AS end_time,
CAST(j.options AS NVARCHAR(MAX)) AS job_options,
bjs.is_full,
jbv.creation_time,
bjs.stored_size AS size,
CASE WHEN bjs.is_full = 1 THEN 'full' ELSE 'incremental' END AS level,
jbv.job_type AS type,
j.job_source_type
FROM [Backup.Model.JobSessions] jbv
INNER JOIN Bjobs j ON jbv.job_id = j.id
INNER JOIN [Backup.Model.BackupJobSessions] bjs ON jbv.id = bjs.id
WHERE jbv.end_time >= '{2}'
AND jbv.end_time < '{3}'
AND jbv.end_time != '1900-01-01 00:00:00'
AND jbv.job_id = ?)",
                     UnixSeconds("jbv.creation_time"), UnixSeconds("jbv.end_time"), start, end);
}

std::string QueryVBRTaskSessions() {
  return R"(SELECT bts.object_name
FROM [Backup.Model.BackupJobSessions] bjs
LEFT JOIN [Backup.Model.BackupTaskSessions] bts ON bts.session_id = bjs.id
WHERE bjs.parent_id = ?)";
}

std::string QueryTaskSessions() {
  return R"(SELECT bts.object_name
FROM [Backup.Model.BackupTaskSessions] bts
WHERE bts.session_id = ?)";
}

std::string QueryBackupToTapeHosts() {
  return R"(SELECT DISTINCT sens_info.vmname, h.name
FROM [Tape.backup_sets] bs
JOIN [Tape.hosts] h ON bs.host_id = h.id
LEFT JOIN [Tape.file_versions] tfv ON bs.id = tfv.backup_set_id
LEFT JOIN [Tape.storages] ts ON tfv.id = ts.file_version_id
LEFT JOIN [Backup.Model.OIBs] o ON o.storage_id = ts.storage_id
LEFT JOIN [Backup.Model.OIBsSensitiveInfo] sens_info ON sens_info.oib_id = o.id
WHERE bs.backup_session_id = ?)";
}

std::string QueryGetJobSessionLogs(int version) {
  if (version >= 12) {
    return fmt::format(R"(SELECT TOP (1000)
title,
status,
{} AS start_time
FROM [dbo].[SessionLog]
WHERE sessionid = ?
AND status <> 0
ORDER BY status DESC)",
                       UtcUnixSeconds("starttimeutc"));
  }
  return fmt::format(R"(SELECT TOP (1000)
CASE
WHEN NULLIF(node.value('(Description/text())[1]', 'NVARCHAR(MAX)'), '') IS NULL
THEN node.value('(Title/text())[1]', 'NVARCHAR(MAX)')
ELSE node.value('(Title/text())[1]', 'NVARCHAR(MAX)') + ' ' + node.value('(Description/text())[1]', 'NVARCHAR(MAX)')
END AS title,
CASE node.value('@Status', 'NVARCHAR(20)')
WHEN 'ENone' THEN -1
WHEN 'ESucceeded' THEN 0
WHEN 'EWarning' THEN 1
WHEN 'EFailed' THEN 2
ELSE NULL
END AS status,
{} AS start_time
FROM [Backup.Model.BackupTaskSessions] bts
LEFT JOIN [Backup.Model.BackupJobSessions] bjs ON bjs.id = bts.session_id
CROSS APPLY bts.log_xml.nodes('/Root/Log') AS logs(node)
WHERE (bjs.id = ? OR bjs.parent_id = ?)
AND node.value('@Status', 'NVARCHAR(20)') <> 'ESucceeded'
ORDER BY node.value('@StartTime', 'DATETIME2') ASC)",
                     UtcUnixSeconds("node.value('@StartTime', 'DATETIME2')"));
}

}  // namespace veeamV12::sqlServer
