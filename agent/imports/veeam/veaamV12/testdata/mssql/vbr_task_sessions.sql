SELECT bts.object_name
FROM [Backup.Model.BackupJobSessions] bjs
LEFT JOIN [Backup.Model.BackupTaskSessions] bts ON bts.session_id = bjs.id
WHERE bjs.parent_id = ?
