SET LANGUAGE English;
SELECT rh.restore_history_id,
  (CAST(DATEDIFF(DAY, '19700101', restore_date) AS BIGINT) * 86400
   + DATEDIFF(SECOND, CAST(restore_date AS DATE), restore_date)
   + CAST(DATEDIFF(MINUTE, GETDATE(), GETUTCDATE()) AS BIGINT) * 60) AS restore_timestamp,
  bs.backup_size
FROM msdb.dbo.restorehistory rh
JOIN msdb.dbo.backupset bs ON rh.backup_set_id = bs.backup_set_id
WHERE rh.restore_date >= '2024-05-01 10:00:00' AND rh.restore_date <= '2024-05-02 08:50:00';
