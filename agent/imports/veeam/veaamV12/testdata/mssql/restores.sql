SELECT
  CAST(rts.session_id AS NVARCHAR(36)) AS session_id,
  CASE
    WHEN rts.creation_time IS NOT NULL THEN
      (CAST(DATEDIFF(DAY, '19700101', rts.creation_time) AS BIGINT) * 86400
       + DATEDIFF(SECOND, CAST(rts.creation_time AS DATE), rts.creation_time)
       + CAST(DATEDIFF(MINUTE, GETDATE(), GETUTCDATE()) AS BIGINT) * 60)
    ELSE NULL
  END AS start_time,
  CASE
    WHEN rts.end_time IS NOT NULL THEN
      (CAST(DATEDIFF(DAY, '19700101', rts.end_time) AS BIGINT) * 86400
       + DATEDIFF(SECOND, CAST(rts.end_time AS DATE), rts.end_time)
       + CAST(DATEDIFF(MINUTE, GETDATE(), GETUTCDATE()) AS BIGINT) * 60)
    ELSE NULL
  END AS end_time,
  rts.status,
  ISNULL(
    (SELECT SUM(item_size) FROM [dbo].[Audit.RestoredItems]
     WHERE restore_session_id = rts.session_id
    ),
    0
  ) AS size
FROM [Backup.Model.RestoreTaskSessions] AS rts
WHERE
  rts.end_time >= '2024-03-01T22:15:00'
  AND rts.end_time < '2024-03-02T09:50:00'
  AND rts.end_time != '1900-01-01 00:00:00'
