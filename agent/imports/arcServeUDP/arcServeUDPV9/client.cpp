#include "agent/imports/arcServeUDP/arcServeUDPV9/client.h"

#include <fmt/format.h>

#include "agent/imports/kit/sql/rows.h"
#include "agent/utils/location_error.h"

namespace arcServeUDPV9 {

std::string PoliciesStatement() {
  return R"(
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
)";
}

std::string JobSessionsStatement(std::string_view start, std::string_view end) {
  return fmt::format(R"(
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
      STRING_AGG(CAST(CONCAT(CONVERT(VARCHAR, logUtcTime, 126), '_', severity, '_', messageText) AS NVARCHAR(MAX)), '{0}')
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
  jobHistory.jobUTCEndTime >= '{1}'
  AND jobHistory.jobUTCEndTime < '{2}'
  AND jobHistory.jobStatus NOT IN (0, 5, 6)
  AND jobHistory.jobType IN (0, 2, 3, 8, 22, 24, 91)
order by session_id
)",
                     utils::LogSeparator, start, end);
}

// The restore messages are cast to NVARCHAR(MAX), as in the session statement: STRING_AGG of
// shorter texts stops at 8000 bytes.
std::string RestoresStatement(std::string_view start, std::string_view end) {
  return fmt::format(R"(
SELECT
  jobHistory.jobId as session_id,
  CONVERT(VARCHAR, jobHistory.jobUTCStartTime,126) AS start_time,
  CONVERT(VARCHAR, jobHistory.jobUTCEndTime,126) AS end_time,
  jobHistory.jobStatus AS jobStatus,
  ISNULL((
    SELECT
      STRING_AGG(CAST(messageText AS NVARCHAR(MAX)), '{0}')
    FROM
      as_edge_log
    WHERE
      jobId = jobHistory.jobId
    GROUP BY
      jobId
  ), '') as logs
FROM
  as_edge_d2dJobHistory jobHistory
INNER JOIN as_edge_host host ON
  host.rhostid = jobHistory.agentId
INNER JOIN as_edge_host ON
  jobHistory.agentId = as_edge_host.rhostid
WHERE
  jobHistory.jobStatus NOT IN (0, 5, 6)
  AND jobHistory.jobType IN (1, 5, 10, 42)
  AND jobHistory.jobUTCEndTime >= '{1}'
  AND jobHistory.jobUTCEndTime < '{2}'
)",
                     utils::LogSeparator, start, end);
}

utils::Status ArcServeUDPClient::Setup() {
  auto driver = sqlDrivers::Get(driver::SQLDrivers::MSSQL);
  if (!driver) return utils::Fail(utils::WrapErr(driver.error()));
  if (auto st = (*driver)->Setup(config_.Record()); !st) {
    return utils::Fail(utils::WrapErr(st.error()));
  }
  if (auto st = (*driver)->Connect(); !st) return utils::Fail(utils::WrapErr(st.error()));
  sqlClient_ = std::move(*driver);
  return {};
}

utils::Result<std::vector<utils::Policy>> ArcServeUDPClient::GetPolicies() {
  std::vector<utils::Policy> out;
  auto read = [](driver::Rows& rows, utils::Policy& p) -> utils::Status {
    auto st = kit::sql::Scan(rows, kit::sql::OrEmpty(p.PolicyName), kit::sql::OrEmpty(p.AssetName));
    if (!st) return utils::Fail(utils::WrapErr(st.error()));
    return {};
  };
  if (auto st = sqlClient_->Query(PoliciesStatement(), {}, kit::sql::Collect(out, read)); !st) {
    return utils::Fail(st.error());
  }
  return out;
}

utils::Result<std::vector<Session>> ArcServeUDPClient::GetJobSessions(std::string_view start,
                                                                      std::string_view end) {
  std::vector<Session> out;
  auto read = [](driver::Rows& rows, Session& s) -> utils::Status {
    std::optional<std::string> startTime;
    std::optional<int64_t> level;
    auto st = kit::sql::Scan(rows, s.SessionId, kit::sql::OrEmpty(s.PolicyName), startTime,
                             s.EndTime, s.Status, kit::sql::OrZero(s.Size), s.Type, level,
                             kit::sql::OrEmpty(s.Client), s.Logs, kit::sql::OrEmpty(s.PolicyXML),
                             kit::sql::OrZero(s.RetentionFlag));
    if (!st) return utils::Fail(utils::WrapErr(st.error()));
    // A job without a start time counts from its end; one without a method has no level.
    s.StartTime = startTime.value_or(s.EndTime);
    s.Level = level.value_or(-1);
    return {};
  };
  auto st = sqlClient_->Query(JobSessionsStatement(start, end), {}, kit::sql::Collect(out, read));
  if (!st) return utils::Fail(st.error());
  return out;
}

utils::Result<std::vector<RestoreSession>> ArcServeUDPClient::GetRestoreEvidences(
    std::string_view start, std::string_view end) {
  std::vector<RestoreSession> out;
  auto read = [](driver::Rows& rows, RestoreSession& r) -> utils::Status {
    std::optional<std::string> startTime;
    auto st = kit::sql::Scan(rows, r.SessionId, startTime, r.EndTime, r.Status, r.Log);
    if (!st) return utils::Fail(utils::WrapErr(st.error()));
    r.StartTime = startTime.value_or(r.EndTime);
    return {};
  };
  auto st = sqlClient_->Query(RestoresStatement(start, end), {}, kit::sql::Collect(out, read));
  if (!st) return utils::Fail(st.error());
  return out;
}

}  // namespace arcServeUDPV9
