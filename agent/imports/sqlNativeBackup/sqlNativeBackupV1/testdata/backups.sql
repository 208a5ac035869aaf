SET LANGUAGE English;
SELECT bs.backup_set_id, bs.server_name, bs.machine_name, bs.database_name,
  (CAST(DATEDIFF(DAY, '19700101', backup_start_date) AS BIGINT) * 86400
   + DATEDIFF(SECOND, CAST(backup_start_date AS DATE), backup_start_date)
   + CAST(DATEDIFF(MINUTE, GETDATE(), GETUTCDATE()) AS BIGINT) * 60) AS start_timestamp,
  (CAST(DATEDIFF(DAY, '19700101', backup_finish_date) AS BIGINT) * 86400
   + DATEDIFF(SECOND, CAST(backup_finish_date AS DATE), backup_finish_date)
   + CAST(DATEDIFF(MINUTE, GETDATE(), GETUTCDATE()) AS BIGINT) * 60) AS finish_timestamp,
  CASE WHEN expiration_date IS NULL THEN 0 ELSE
  (CAST(DATEDIFF(DAY, '19700101', expiration_date) AS BIGINT) * 86400
   + DATEDIFF(SECOND, CAST(expiration_date AS DATE), expiration_date)
   + CAST(DATEDIFF(MINUTE, GETDATE(), GETUTCDATE()) AS BIGINT) * 60) END AS expiration_timestamp,
  bs.type, bs.backup_size
FROM msdb.dbo.backupset bs
WHERE bs.backup_finish_date >= '2024-05-01 10:00:00' AND bs.backup_finish_date <= '2024-05-02 08:50:00';
