SELECT DISTINCT sens_info.vmname, h.name
FROM [Tape.backup_sets] bs
JOIN [Tape.hosts] h ON bs.host_id = h.id
LEFT JOIN [Tape.file_versions] tfv ON bs.id = tfv.backup_set_id
LEFT JOIN [Tape.storages] ts ON tfv.id = ts.file_version_id
LEFT JOIN [Backup.Model.OIBs] o ON o.storage_id = ts.storage_id
LEFT JOIN [Backup.Model.OIBsSensitiveInfo] sens_info ON sens_info.oib_id = o.id
WHERE bs.backup_session_id = ?
