SELECT
  policy.name AS policy,
  ISNULL(COALESCE(virtual_hosts.vmname, host.rhostname), '') AS server
FROM
  as_edge_policy policy
LEFT JOIN as_edge_policy_hostPolicyMap map ON
  map.policyid = policy.id
LEFT JOIN as_edge_host host ON
  map.hostid = host.rhostid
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
GROUP BY
  policy.name,
  virtual_hosts.vmname,
  host.rhostname
