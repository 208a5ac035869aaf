SELECT
  jbv.job_name AS policy_name,
  jbv.result AS status,
  CAST(jbv.id AS NVARCHAR(36)) AS session_id,
  (CAST(DATEDIFF(DAY, '19700101', jbv.creation_time) AS BIGINT) * 86400
   + DATEDIFF(SECOND, CAST(jbv.creation_time AS DATE), jbv.creation_time)
   + CAST(DATEDIFF(MINUTE, GETDATE(), GETUTCDATE()) AS BIGINT) * 60) AS start_time,
  (CAST(DATEDIFF(DAY, '19700101', jbv.end_time) AS BIGINT) * 86400
   + DATEDIFF(SECOND, CAST(jbv.end_time AS DATE), jbv.end_time)
   + CAST(DATEDIFF(MINUTE, GETDATE(), GETUTCDATE()) AS BIGINT) * 60) AS end_time,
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
WHERE jbv.end_time >= '2024-05-01T00:00:00'
  AND jbv.end_time < '2024-05-31T00:00:00'
  AND jbv.end_time != '1900-01-01 00:00:00'
  AND jbv.job_id = ?
