SELECT CAST(mp.options AS NVARCHAR(MAX)) AS options
FROM [WmiServer.MediaPoolsView] mp
WHERE mp.id = ?
