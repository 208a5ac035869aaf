SELECT TOP (1000)
  title,
  status,
  (CAST(DATEDIFF(DAY, '19700101', starttimeutc) AS BIGINT) * 86400
   + DATEDIFF(SECOND, CAST(starttimeutc AS DATE), starttimeutc)) AS start_time
FROM [dbo].[SessionLog]
WHERE sessionid = ?
  AND status <> 0
ORDER BY status DESC
