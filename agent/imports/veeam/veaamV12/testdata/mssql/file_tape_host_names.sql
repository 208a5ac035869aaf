SELECT h.name
FROM [Tape.hosts] h
WHERE h.id IN (?, ?)
ORDER BY h.id
