#include "agent/imports/avamar/avamarV19/processors.h"

#include <re2/re2.h>

#include <chrono>
#include <utility>

#include "agent/imports/kit/logs.h"
#include "agent/utils/convert.h"
#include "agent/utils/location_error.h"
#include "base/utils/clock.h"

namespace avamarV19 {
namespace {

using utils::Fail;
using utils::Result;

// Expiration texts: "2024-06-30 23:00:00+02".
constexpr std::string_view kExpirationLayout = "2006-01-02 15:04:05-07";
constexpr std::string_view kNoEndDate = "No End Date";
// A retention without end: 100 years of 365 days.
constexpr int64_t kNoEndDateSeconds = int64_t{876000} * 3600;
// Backup logs older than this are no longer read.
constexpr int64_t kBackupLogAgeSeconds = int64_t{72} * 3600;

constexpr std::string_view kDifferentialMarkers[] = {
    R"(value="differential" name="backup-type")",
    R"(value="differential_full" name="backup-type")",
    R"(value="differential" name="brtype")",
    R"(value="differential_full" name="brtype")",
};

const RE2& HypervTargetPattern() {
  static const RE2 re(R"(target\[\d+\]=([^<]+))");
  return re;
}

const RE2& SubSessionPattern() {
  static const RE2 re(R"(#\d+$)");
  return re;
}

int64_t NowUnix(const utils::Clock* clock) {
  const auto now = (clock != nullptr ? *clock : utils::GlobalClock()).Now();
  return std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
}

}  // namespace

// The labels of Avamar's activity status codes. Every label is the code and its text, except
// the one of -2.
const std::string_view StatusCodeJson = R"json([
    {"code": 30917, "label": "30917 - Client Backup Disabled"},
    {"code": 31032, "label": "31032 - No vCD vApp Proxy"},
    {"code": 30918, "label": "30918 - Scheduled Backup Disabled"},
    {"code": 31070, "label": "31070 - No DD"},
    {"code": 30004, "label": "30004 - Completed with Promotion"},
    {"code": 30006, "label": "30006 - Partial Replication"},
    {"code": 30998, "label": "30998 - Unknown"},
    {"code": 30000, "label": "30000 - Completed"},
    {"code": 30928, "label": "30928 - Fault Tolerant"},
    {"code": 30921, "label": "30921 - Option incompatibility"},
    {"code": 30930, "label": "30930 - Expiration in Past"},
    {"code": 31013, "label": "31013 - Hard limit exceeded"},
    {"code": 30010, "label": "30010 - Canceled"},
    {"code": 30998, "label": "30998 - Unknown"},
    {"code": 31000, "label": "31000 - Unsupported Number of Targets"},
    {"code": 31039, "label": "31039 - No Backup"},
    {"code": 31104, "label": "31104 - No vCenter at Root Domain"},
    {"code": 30927, "label": "30927 - No vm"},
    {"code": 31040, "label": "31040 - Unsupported Version"},
    {"code": 30999, "label": "30999 - Failed"},
    {"code": 31041, "label": "31041 - Entity Migration Failed"},
    {"code": 31049, "label": "31049 - Invalid proxy selected"},
    {"code": 31107, "label": "31107 - Vm in Suspended State"},
    {"code": 30901, "label": "30901 - Timed Out - Start"},
    {"code": 31111, "label": "31111 - No OpenStack Proxy"},
    {"code": 30983, "label": "30983 - No Eligible Proxies"},
    {"code": 31008, "label": "31008 - Duplicate VM Targets"},
    {"code": 31071, "label": "31071 - DD Unsupported"},
    {"code": 31038, "label": "31038 - Reached IA limit"},
    {"code": 30981, "label": "30981 - Vm Disk Capacity 0"},
    {"code": 30919, "label": "30919 - Restore Disabled"},
    {"code": 30932, "label": "30932 - Unsupported Backup"},
    {"code": 31042, "label": "31042 - Post Migrate Task Failed"},
    {"code": 30900, "label": "30900 - Timed Out - End"},
    {"code": 30920, "label": "30920 - Validate Disabled"},
    {"code": 31059, "label": "31059 - Rejected"},
    {"code": 30910, "label": "30910 - Dropped Session"},
    {"code": 31102, "label": "31102 - DD Unsupported Exchange Client"},
    {"code": 30902, "label": "30902 - Timed Out - Response"},
    {"code": 30982, "label": "30982 - Proxy Selection Error"},
    {"code": 31037, "label": "31037 - Config Files Only"},
    {"code": 30914, "label": "30914 - Client Not Registered"},
    {"code": 31009, "label": "31009 - Config Files"},
    {"code": 30931, "label": "30931 - No Proxy"},
    {"code": 30005, "label": "30005 - Completed w/Exception(s)"},
    {"code": 30915, "label": "30915 - No Data"},
    {"code": 30916, "label": "30916 - Plugin Disabled"},
    {"code": 31103, "label": "31103 - Verify Login Failed"},
    {"code": -2, "label": "Partial Repl. & Completed w/Exception"}
])json";

Result<std::vector<StatusCodeType>> parseStatusCodes(std::string_view text) {
  return json::Unmarshal<std::vector<StatusCodeType>>(text);
}

std::string resolvePolicyName(const std::string& domain, const std::string& group) {
  if (domain == "/") return "/" + group;
  return domain + "/" + group;
}

std::string resolveStatusCode(const std::vector<StatusCodeType>& statusCodeList, int64_t code) {
  std::string label(statusCodeDefaultLabel);
  for (const StatusCodeType& s : statusCodeList) {
    if (s.Code == code) label = s.Label;
  }
  return label;
}

bool isHypervPlugin(int64_t pluginNumber) { return pluginNumber == 3032 || pluginNumber == 3033; }

bool isHypervVM(const std::string& targetValue) {
  return !targetValue.empty() && targetValue != "ALL";
}

bool isReplicationSubSession(const std::string& wid) {
  return RE2::PartialMatch(wid, SubSessionPattern());
}

std::string getHypervVMsFromBackupLog(const std::string& backupLog) {
  std::vector<utils::JobSessionAsset> vms;
  re2::StringPiece input(backupLog);
  std::string name;
  while (RE2::FindAndConsume(&input, HypervTargetPattern(), &name)) {
    vms.push_back(utils::JobSessionAsset{name});
  }
  if (vms.empty()) return std::string();
  return utils::AssetsJson(vms);
}

std::string resolveAsset(const std::string& client, int64_t pluginNumber,
                         const std::string& backupLog) {
  if (isHypervPlugin(pluginNumber)) return getHypervVMsFromBackupLog(backupLog);
  return utils::AssetsJson({utils::JobSessionAsset{client}});
}

std::string resolveLogs(const std::string& errorText, const std::string& statusSummary,
                        const std::string& errorSummary, int64_t errorCode,
                        const std::string& date) {
  const std::string text = !errorText.empty() ? errorText : statusSummary + " " + errorSummary;
  std::vector<std::string> parts;
  if (text.size() > utils::MAX_LOG_MESSAGE_LENGTH) {
    parts = utils::SplitStringIntoParts(text, static_cast<int>(utils::MAX_LOG_MESSAGE_LENGTH));
  } else {
    parts.push_back(text);
  }
  kit::KeepFirst(parts, utils::MAX_LOGS);
  std::vector<utils::JobSessionLog> logs;
  for (std::string& part : parts) {
    if (part.empty()) continue;
    logs.push_back(utils::JobSessionLog{date, std::to_string(errorCode), std::move(part)});
  }
  return utils::LogsJson(logs);
}

bool hasDifferentialFlag(const std::string& backupLog) {
  for (std::string_view marker : kDifferentialMarkers) {
    if (backupLog.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string resolveJobLevel(const std::string& backupLog) {
  if (backupLog.find("Promoting backup level to full") != std::string::npos) {
    return std::string(utils::JobLevelFull);
  }
  if (hasDifferentialFlag(backupLog)) return std::string(utils::JobLevelDifferential);
  return std::string(utils::JobLevelIncremental);
}

Result<std::vector<utils::Policy>> AvamarPolicyProcessor::ProcessPolicies(
    const std::vector<policyItem>& groups) {
  std::vector<utils::Policy> policies;
  for (const policyItem& group : groups) {
    const std::string policyName = resolvePolicyName(group.Domain, group.Name);

    auto dataset = client_.GetDataset(group.DatasetId);
    if (!dataset) return Fail(dataset.error());
    bool hasHypervVM = false;
    for (const datasetTarget& target : dataset->Targets) {
      if (isHypervPlugin(target.PluginNumber) && isHypervVM(target.Value)) {
        policies.push_back(utils::Policy{policyName, target.Value});
        hasHypervVM = true;
      }
    }

    auto members = client_.GetAssets(group.Id);
    if (!members) return Fail(members.error());
    for (const assetItem& member : *members) {
      policies.push_back(utils::Policy{policyName, member.Name});
    }
    if (members->empty() && !hasHypervVM) policies.push_back(utils::Policy{policyName, ""});
  }
  return policies;
}

Result<std::vector<utils::JobSession>> AvamarJobSessionProcessor::ProcessJobSessions(
    const std::vector<backupItem>& backups, const std::vector<replicationItem>& replications) {
  std::vector<utils::JobSession> sessions;
  sessions.reserve(backups.size() + replications.size());
  if (auto st = processBackups(backups, sessions); !st) return Fail(st.error());
  if (auto st = processReplications(replications, sessions); !st) return Fail(st.error());
  return sessions;
}

Result<std::string> AvamarJobSessionProcessor::sessionLogs(int64_t statusCode,
                                                           const std::string& sessionId,
                                                           const std::string& statusSummary,
                                                           const std::string& errorSummary,
                                                           int64_t errorCode, int64_t endTime) {
  if (statusCode == SuccessStatusCode) return std::string();
  auto errorText = client_.GetJobSessionErrorLogs(sessionId);
  if (!errorText) return Fail(errorText.error());
  return resolveLogs(*errorText, statusSummary, errorSummary, errorCode, std::to_string(endTime));
}

utils::Status AvamarJobSessionProcessor::processBackups(const std::vector<backupItem>& backups,
                                                        std::vector<utils::JobSession>& out) {
  for (const backupItem& row : backups) {
    utils::JobSession s;
    s.PolicyName = resolvePolicyName(row.domain, row.group);

    auto start = convertApiDateToTimestamp(row.startDateTime);
    if (!start) return Fail(utils::WrapErrWithDebug(start.error(), row.startDateTime));
    auto end = convertApiDateToTimestamp(row.endDateTime);
    if (!end) return Fail(utils::WrapErrWithDebug(end.error(), row.endDateTime));
    s.StartTime = *start;
    s.EndTime = *end;

    const int64_t now = NowUnix(clock_);
    if (row.expirationAt == kNoEndDate) {
      s.ExpirationAt = now + kNoEndDateSeconds;
    } else {
      auto expiration = utils::ConvertDateStringToSeconds(row.expirationAt, kExpirationLayout);
      if (!expiration) return Fail(utils::WrapErrWithDebug(expiration.error(), row.expirationAt));
      s.ExpirationAt = *expiration;
    }

    // Logs of backups that started more than 72 hours ago are not read.
    std::string backupLog;
    if (s.StartTime >= now - kBackupLogAgeSeconds) {
      auto log = client_.GetJobSessionLog(row.sessionId);
      if (!log) return Fail(log.error());
      backupLog = std::move(*log);
    }

    s.Assets = resolveAsset(row.client, row.pluginNumber, backupLog);
    auto logs = sessionLogs(row.statusCode, row.sessionId, row.statusCodeSummary,
                            row.errorCodeSummary, row.errorCode, s.EndTime);
    if (!logs) return Fail(logs.error());
    s.Logs = std::move(*logs);
    s.Level = resolveJobLevel(backupLog);
    s.Status = resolveStatusCode(statusCodeList_, row.statusCode);
    s.Size = std::to_string(row.size);
    s.SessionId = row.sessionId;
    s.Type = std::string(utils::JobTypeBackup);
    out.push_back(std::move(s));
  }
  return {};
}

utils::Status AvamarJobSessionProcessor::processReplications(
    const std::vector<replicationItem>& replications, std::vector<utils::JobSession>& out) {
  for (const replicationItem& row : replications) {
    if (isReplicationSubSession(row.wid)) continue;

    auto group = client_.GetGroup(row.groupId);
    if (!group) return Fail(group.error());

    utils::JobSession s;
    s.PolicyName = resolvePolicyName(group->Domain, group->Name);
    auto start = convertApiDateToTimestamp(row.startDateTime);
    if (!start) return Fail(start.error());
    auto end = convertApiDateToTimestamp(row.endDateTime);
    if (!end) return Fail(end.error());
    s.StartTime = *start;
    s.EndTime = *end;

    // A replication has no backup log: a Hyper-V row gets no assets.
    s.Assets = resolveAsset(row.client, row.pluginNumber, "");
    auto logs = sessionLogs(row.statusCode, row.sessionId, row.statusCodeSummary,
                            row.errorCodeSummary, row.errorCode, s.EndTime);
    if (!logs) return Fail(logs.error());
    s.Logs = std::move(*logs);
    s.Status = resolveStatusCode(statusCodeList_, row.statusCode);
    s.Size = std::to_string(row.size);
    s.SessionId = row.sessionId;
    s.Level = std::string(utils::JobLevelNotDefined);
    s.ExpirationAt = s.EndTime;
    s.Type = std::string(utils::JobTypeReplication);
    out.push_back(std::move(s));
  }
  return {};
}

Result<std::vector<utils::RestoreEvidence>> AvamarRestoreProcessor::ProcessRestores(
    const std::vector<restoreItem>& restores) {
  std::vector<utils::RestoreEvidence> out;
  out.reserve(restores.size());
  for (const restoreItem& row : restores) {
    utils::RestoreEvidence r;
    r.SessionId = row.sessionid;
    auto start = convertApiDateToTimestamp(row.startTime);
    if (!start) return Fail(utils::WrapErrWithDebug(start.error(), row.startTime));
    auto end = convertApiDateToTimestamp(row.endTime);
    if (!end) return Fail(utils::WrapErrWithDebug(end.error(), row.endTime));
    r.StartTime = *start;
    r.EndTime = *end;
    r.Status = resolveStatusCode(statusCodeList_, row.statusCode);
    r.Size = std::to_string(row.size);
    out.push_back(std::move(r));
  }
  return out;
}

std::unique_ptr<PolicyProcessor> GetPolicyProcessor(Client& client) {
  return std::make_unique<AvamarPolicyProcessor>(client);
}

std::unique_ptr<JobSessionProcessor> GetJobSessionProcessor(
    Client& client, std::vector<StatusCodeType> statusCodeList, const utils::Clock* clock) {
  return std::make_unique<AvamarJobSessionProcessor>(client, std::move(statusCodeList), clock);
}

std::unique_ptr<RestoreProcessor> GetRestoreProcessor(Client& client,
                                                      std::vector<StatusCodeType> statusCodeList) {
  return std::make_unique<AvamarRestoreProcessor>(client, std::move(statusCodeList));
}

}  // namespace avamarV19
