SELECT CAST(bjs.id AS NVARCHAR(36)) AS session_id, bjs.target_file
FROM BJobs bjs
WHERE bjs.policy_job_id = ?
