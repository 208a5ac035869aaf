SELECT f.name FROM [Hosts] AS h
JOIN [FileServers] f ON f.host_id = h.id
WHERE h.name = 'This Server' OR h.id = '6745a759-2205-4cd2-b172-8ec8f7e60ef8'
