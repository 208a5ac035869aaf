#include "agent/imports/veeam/veaamV12/drivers/postgres/queries.h"

#include <fmt/format.h>

namespace veeamV12::postgres {

std::string QueryRestores(std::string_view zone, std::string_view start, std::string_view end) {
  return fmt::format(R"(SELECT
rts.session_id::text AS session_id,
CASE
WHEN rts.creation_time IS NOT NULL THEN EXTRACT(EPOCH FROM (rts.creation_time AT TIME ZONE '{0}'))::bigint
ELSE NULL
END AS start_time,
CASE
WHEN rts.end_time IS NOT NULL THEN EXTRACT(EPOCH FROM (rts.end_time AT TIME ZONE '{0}'))::bigint
ELSE NULL
END AS end_time,
rts.status,
COALESCE(
(SELECT SUM(item_size) FROM public."audit.restoreditems"
WHERE restore_session_id = rts.session_id),
0
) AS size
FROM public."backup.model.restoretasksessions" AS rts
WHERE
rts.end_time >= '{1}'
AND rts.end_time < '{2}'
AND rts.end_time != '1900-01-01 00:00:00')",
                     zone, start, end);
}

std::string QueryMediaPool() {
  return R"(SELECT CAST(mp.options AS TEXT) AS options
FROM public."wmiserver.mediapoolsview" mp
WHERE mp.id = $1)";
}

std::string QueryPolicies() {
  return R"(SELECT
bjbs.id AS session_id,
bjbs.name AS policy_name,
ojv.obj_name AS asset,
ojv.host_name,
bjbs.type AS job_type,
ojv.obj_type
FROM public.bjobs as bjbs
LEFT JOIN public."wmiserver.objectsinjobsview" ojv ON ojv.job_id = bjbs.id
where bjbs.parent_job_id IS NULL
AND bjbs.policy_job_id IS NULL
AND bjbs.created_by != 'SYSTEM')";
}

std::string QueryLinkedJobs() {
  return R"(SELECT bjs.name
FROM "bjobs" bjs
JOIN "linkedjobs" l ON l.linked_job_id = bjs.id
WHERE l.job_id = $1)";
}

std::string QueryLinkedRepositories() {
  return R"(SELECT lbr.linked_backup_repository_id::text AS repository_id
FROM "linkedbackuprepositories" lbr
WHERE lbr.job_id = $1)";
}

std::string QueryAssetsFromRepository() {
  // _skipimported, _skipencrypted, _skipchild, _skipnasbackuparchive,
  // _skipnasbackupcopyinprogress, _skiptruepervmchild.
  return R"(SELECT job_name
FROM "public"."backup.model.getbackupsinrepository"($1, false, false, true, false, true, false))";
}

std::string QueryFileTapeJobHostIds() {
  return R"(SELECT string_agg(host_id, ', ') AS host_ids
FROM (
SELECT unnest(xpath('//Selection/BackupSelectionBase/HostId/text()', j.options::xml))::text AS host_id
FROM public."tape.jobs" j
WHERE j.id = $1
) AS ids)";
}

std::string QueryFileTapeJobHostNames(std::size_t count) {
  std::string placeholders;
  for (std::size_t i = 0; i < count; ++i) {
    placeholders += fmt::format("{}${}", i == 0 ? "" : ", ", i + 1);
  }
  return fmt::format(R"(SELECT h.name
FROM public."tape.hosts" h
WHERE h.id IN ({})
ORDER BY h.id)",
                     placeholders);
}

std::string QueryGetWorkers() {
  return R"(SELECT bjs.id AS session_id, bjs.target_file
FROM public."bjobs" bjs
WHERE bjs.policy_job_id = $1)";
}

std::string QueryJobSessions(std::string_view zone, std::string_view start, std::string_view end) {
  return fmt::format(R"(SELECT
j.name AS policy_name,
jbv.result AS status,
jbv.id AS session_id,
EXTRACT(EPOCH FROM (jbv.creation_time AT TIME ZONE '{0}'))::bigint AS start_time,
EXTRACT(EPOCH FROM (jbv.end_time AT TIME ZONE '{0}'))::bigint AS end_time,
CAST(j.options AS TEXT) AS job_options,
bjs.is_full,
jbv.creation_time,
bjs.stored_size AS size,
CASE WHEN bjs.is_full IS TRUE THEN 'full' ELSE 'incremental' END AS level,
jbv.job_type AS type,
j.job_source_type
FROM public."backup.model.jobsessions" jbv
INNER JOIN public."bjobs" j ON jbv.job_id = j.id
INNER JOIN public."backup.model.backupjobsessions" bjs ON jbv.id = bjs.id
WHERE jbv.end_time >= '{1}'
AND jbv.end_time < '{2}'
AND jbv.end_time != '1900-01-01 00:00:00'
AND jbv.job_id = $1)",
                     zone, start, end);
}

std::string QueryVBRTaskSessions() {
  return R"(SELECT bts.object_name
FROM public."backup.model.backupjobsessions" bjs
LEFT JOIN public."backup.model.backuptasksessions" bts ON bts.session_id = bjs.id
WHERE bjs.parent_id = $1)";
}

std::string QueryTaskSessions() {
  return R"(SELECT bts.object_name
FROM public."backup.model.backuptasksessions" bts
WHERE bts.session_id = $1)";
}

std::string QueryBackupToTapeHosts() {
  return R"(SELECT DISTINCT sens_info.vmname, h.name
FROM public."tape.backup_sets" bs
JOIN public."tape.hosts" h ON bs.host_id = h.id
LEFT JOIN public."tape.file_versions" tfv ON bs.id = tfv.backup_set_id
LEFT JOIN public."tape.storages" ts ON tfv.id = ts.file_version_id
LEFT JOIN public."backup.model.oibs" o ON o.storage_id = ts.storage_id
LEFT JOIN public."backup.model.oibssensitiveinfo" sens_info ON sens_info.oib_id = o.id
WHERE bs.backup_session_id = $1)";
}

std::string QueryGetJobSessionLogs() {
  return R"(SELECT title, status, EXTRACT(EPOCH FROM starttimeutc)::bigint AS start_time
FROM public.sessionlog
WHERE sessionid = $1
AND status <> 0
ORDER BY status DESC
LIMIT 10)";
}

}  // namespace veeamV12::postgres
