SELECT CAST(lbr.linked_backup_repository_id AS NVARCHAR(36)) AS repository_id
FROM [LinkedBackupRepositories] lbr
WHERE lbr.job_id = ?
