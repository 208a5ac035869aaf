SELECT DISTINCT backups.job_name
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
  AND backups.is_shadow = 0
