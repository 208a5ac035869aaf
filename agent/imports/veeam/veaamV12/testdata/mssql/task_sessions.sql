SELECT bts.object_name
FROM [Backup.Model.BackupTaskSessions] bts
WHERE bts.session_id = ?
