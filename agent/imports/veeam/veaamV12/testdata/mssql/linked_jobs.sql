SELECT bjs.name
FROM [BJobs] bjs
JOIN [LinkedJobs] l ON l.linked_job_id = bjs.id
WHERE l.job_id = ?
