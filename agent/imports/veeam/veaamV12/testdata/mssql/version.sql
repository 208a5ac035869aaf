SELECT
TOP 1
CAST(LEFT(hc.version, CHARINDEX('.', hc.version + '.') - 1) AS INT) AS version
FROM
[HostComponents] hc
JOIN
[PhysicalHosts] ph ON hc.physical_host_id = ph.id
WHERE
ph.name = 'This server'
AND type = 3
