SET LANGUAGE English;
EXEC xp_readerrorlog 0, 1, N'Backup failed', null, '2024-05-01 10:00:00', '2024-05-02 08:50:00';
