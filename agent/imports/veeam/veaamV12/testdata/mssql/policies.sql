SELECT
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
  AND bjbs.type not in (100, 22000)
