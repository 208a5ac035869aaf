SELECT
  jobHistory.jobId as session_id,
  CONVERT(VARCHAR, jobHistory.jobUTCStartTime,126) AS start_time,
  CONVERT(VARCHAR, jobHistory.jobUTCEndTime,126) AS end_time,
  jobHistory.jobStatus AS jobStatus,
  ISNULL((
    SELECT
      STRING_AGG(CAST(messageText AS NVARCHAR(MAX)), '|plvera|')
    FROM
      as_edge_log
    WHERE
      jobId = jobHistory.jobId
    GROUP BY
      jobId
  ), '') as logs
FROM
  as_edge_d2dJobHistory jobHistory
INNER JOIN as_edge_host host ON
  host.rhostid = jobHistory.agentId
INNER JOIN as_edge_host ON
  jobHistory.agentId = as_edge_host.rhostid
WHERE
  jobHistory.jobStatus NOT IN (0, 5, 6)
  AND jobHistory.jobType IN (1, 5, 10, 42)
  AND jobHistory.jobUTCEndTime >= '2024-05-01T13:00:00'
  AND jobHistory.jobUTCEndTime < '2024-05-02T11:50:00'
