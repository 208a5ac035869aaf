SELECT STUFF((
    SELECT ', ' + x.value('(text())[1]', 'NVARCHAR(50)')
    FROM j.options.nodes('//Selection/BackupSelectionBase/HostId') AS hosts(x)
    FOR XML PATH('')
  ), 1, 2, '') AS host_ids
FROM [Tape.Jobs] j
WHERE j.id = ?
