SELECT TOP (1000)
  CASE
    WHEN NULLIF(node.value('(Description/text())[1]', 'NVARCHAR(MAX)'), '') IS NULL
      THEN node.value('(Title/text())[1]', 'NVARCHAR(MAX)')
    ELSE node.value('(Title/text())[1]', 'NVARCHAR(MAX)') + ' ' + node.value('(Description/text())[1]', 'NVARCHAR(MAX)')
  END AS title,
  CASE node.value('@Status', 'NVARCHAR(20)')
    WHEN 'ENone' THEN -1
    WHEN 'ESucceeded' THEN 0
    WHEN 'EWarning' THEN 1
    WHEN 'EFailed' THEN 2
    ELSE NULL
  END AS status,
  (CAST(DATEDIFF(DAY, '19700101', node.value('@StartTime', 'DATETIME2')) AS BIGINT) * 86400
   + DATEDIFF(SECOND, CAST(node.value('@StartTime', 'DATETIME2') AS DATE), node.value('@StartTime', 'DATETIME2'))) AS start_time
FROM [Backup.Model.BackupTaskSessions] bts
LEFT JOIN [Backup.Model.BackupJobSessions] bjs ON bjs.id = bts.session_id
CROSS APPLY bts.log_xml.nodes('/Root/Log') AS logs(node)
WHERE (bjs.id = ? OR bjs.parent_id = ?)
  AND node.value('@Status', 'NVARCHAR(20)') <> 'ESucceeded'
ORDER BY node.value('@StartTime', 'DATETIME2') ASC
