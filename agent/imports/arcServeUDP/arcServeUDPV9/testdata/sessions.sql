SELECT
  jobHistory.jobId AS session_id,
  policy.name AS policy_name,
  CONVERT(VARCHAR, jobHistory.jobUTCStartTime,126) AS start_time,
  CONVERT(VARCHAR, jobHistory.jobUTCEndTime,126) AS end_time,
  jobHistory.jobStatus AS status,
  CAST(ISNULL(detail.rawDataSize,0) AS BIGINT) AS size,
  jobHistory.jobType AS type,
  jobHistory.jobMethod as level,
  COALESCE(virtual_hosts.vmname, host.rhostname) as client,
  ISNULL((
    SELECT
      STRING_AGG(CAST(CONCAT(CONVERT(VARCHAR, logUtcTime, 126), '_', severity, '_', messageText) AS NVARCHAR(MAX)), '|plvera|')
    FROM
      as_edge_log
    WHERE
      jobId = jobHistory.jobId
      AND severity != 1
    GROUP BY
      jobId
  ), '') as logs,
  policy.policyxml as policy_xml,
  jobHistory.periodRetentionFlag AS retention_flag
FROM
  as_edge_d2dJobHistory jobHistory
INNER JOIN as_edge_host host ON
  host.rhostid = jobHistory.agentId
LEFT JOIN (
  SELECT
    hyperv_host_map.hostid AS host_id,
    hyperv_host_map.vmname
  FROM
    as_edge_hyperv_host_map hyperv_host_map

  UNION ALL

  SELECT
    vsphere_entity_host_map.hostId AS host_id,
    vsphere_vm_detail.vmname
  FROM
    as_edge_vsphere_entity_host_map vsphere_entity_host_map
  JOIN as_edge_vsphere_vm_detail vsphere_vm_detail ON
    vsphere_entity_host_map.entityId = vsphere_vm_detail.entityId

  UNION ALL

  SELECT
    ahv_entity_host_map.hostId AS host_id,
    ahv_vm_detail.vmname
  FROM
    as_edge_ahv_entity_host_map ahv_entity_host_map
  JOIN as_edge_ahv_vm_detail ahv_vm_detail ON
    ahv_entity_host_map.entityId = ahv_vm_detail.entityId
) virtual_hosts ON host.rhostid = virtual_hosts.host_id
INNER JOIN as_edge_policy_history policy ON
  jobHistory.planUUID = policy.uuid
LEFT JOIN as_edge_d2dJobHistory_JobDetailInfo as detail ON
  jobHistory.id = detail.jobHistoryId
WHERE
  jobHistory.jobUTCEndTime >= '2024-05-01T13:00:00'
  AND jobHistory.jobUTCEndTime < '2024-05-02T11:50:00'
  AND jobHistory.jobStatus NOT IN (0, 5, 6)
  AND jobHistory.jobType IN (0, 2, 3, 8, 22, 24, 91)
order by session_id
