#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/logs.h"
#include "agent/imports/kit/status_error.h"
#include "agent/imports/netBackup/netBackupV104/families.h"
#include "agent/imports/netBackup/netBackupV104/steps.h"
#include "agent/utils/convert.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "base/httpclient/encoding.h"
#include "base/strings/strings.h"
#include "base/utils/clock.h"
#include "base/utils/task_group.h"

namespace netBackupV104 {
namespace {

using utils::Fail;
using utils::Result;

bool isErrorSeverity(std::string_view severity) {
  std::string s = utils::AsciiLowerCopy(severity);
  return s == "error" || s == "warning" || s == "critical";
}

std::string TryLogsPath(uint64_t job) {
  return "/admin/jobs/" + std::to_string(job) + "/try-logs";
}

// One parent's result, converted in its task. Its messages are recorded on the step's task
// after the join, in the parents' order, from what is kept here.
struct convertedParent {
  bool unknownType = false;
  bool unknownLevel = false;
  bool validType = true;
  std::string type;                             // the server's job type, when unknown
  std::string level;                            // the server's schedule type, when unknown
  std::optional<Result<std::string>> original;  // the result as JSON, when the type is unknown
  Result<std::optional<jobSessionItem>> item;
};

// Held by pointer, so that a slot costs a pointer until its task has ended, and each result
// goes once it has been taken.
std::unique_ptr<convertedParent> ConvertInTask(jobSessionResponse r) {
  auto c = std::make_unique<convertedParent>();
  getJobType(r.Type, c->unknownType);
  getJobLevel(r.Level, c->unknownLevel);
  c->validType = isValidJobType(r.Type);
  if (c->unknownType) {
    c->original = json::TryMarshal(r);
    c->type = r.Type;
  }
  if (c->unknownLevel) c->level = r.Level;
  c->item = convertJobSession(std::move(r));
  return c;
}

}  // namespace

void LeaveOut(const jobSessionListData& parent, const utils::Error& cause) {
  utils::AddLog("Job " + parent.Id + " was left out of this run: " + cause.Text(),
                utils::LogLevel::Warning);
}

Result<std::string> convertDateToApiFormat(std::string_view rfc3339) {
  auto t = kit::ReadRFC3339(rfc3339);
  if (!t) return Fail(t.error());
  return t->UTC().Format(kTimeLayout);
}

std::string JobFilter(std::string_view start, std::string_view types) {
  std::string out = "endTime ge ";
  out += start;
  out += " and ";
  out += types;
  out += " and state eq 'DONE'";
  return out;
}

namespace detail {
utils::Status FanOut(std::size_t n, const std::function<utils::Status(std::size_t)>& fn) {
  utils::TaskGroup group(kMaxTasks, utils::TaskGroup::Keep::kLastError);
  for (std::size_t i = 0; i < n; ++i) {
    group.Go([&group, &fn, i]() -> utils::Status {
      if (group.Failed()) return {};
      return fn(i);
    });
  }
  return group.Wait();
}
}  // namespace detail

std::string getJobLevel(std::string_view t, bool& unknown) {
  unknown = false;
  if (t == "FULL" || t == "FULL_BACKUP" || t == "USER_BACKUP" || t == "USER_ARCHIVE")
    return std::string(utils::JobLevelFull);
  if (t == "CUMULATIVE_INCREMENTAL" || t == "CUMULATIVE_INCREMENTAL_BACKUP")
    return std::string(utils::JobLevelIncremental);
  if (t == "DIFFERENTIAL_INCREMENTAL" || t == "DIFFERENTIAL_INCREMENTAL_BACKUP")
    return std::string(utils::JobLevelDifferential);
  if (t == "TRANSACTION_LOG" || t == "TRANSACTION_LOG_BACKUP" || t == "ARCHIVE_REDO_LOG_BACKUP")
    return std::string(utils::JobLevelTransactional);
  unknown = !(t == "APPLICATION_BACKUP" || t.empty());
  return std::string(utils::JobLevelNotDefined);
}

std::string getJobType(std::string_view t, bool& unknown) {
  unknown = false;
  if (t == "BACKUP" || t == "GENERIC" || t == "DBBACKUP" || t == "SNAPSHOT" ||
      t == "TRIAL_BACKUP")
    return std::string(utils::JobTypeBackup);
  if (t == "ARCHIVE") return std::string(utils::JobTypeArchive);
  if (t == "VERIFY") return std::string(utils::JobTypeVerify);
  if (t == "DUPLICATE") return std::string(utils::JobTypeCopy);
  if (t == "REPLICATE" || t == "SNAPREPLICATE" || t == "CLOUD_SNAPSHOT_REPLICATE")
    return std::string(utils::JobTypeReplication);
  unknown = true;
  return std::string(t);
}

bool isValidJobType(std::string_view t) {
  return t != "DQTS" && t != "MCONTENTS" && t != "SNAPDUPE";
}

std::string extractErrorLogs(const std::vector<const tryLogsResponse*>& logs, int64_t now) {
  std::vector<utils::JobSessionLog> entries;
  for (const tryLogsResponse* answer : logs) {
    if (answer == nullptr) continue;
    for (const auto& item : answer->Data) {
      for (const auto& entry : item.Attributes.TryLogEntries) {
        if (entries.size() == utils::MAX_LOGS) break;
        if (!isErrorSeverity(entry.Severity)) continue;
        auto seconds = utils::ConvertDateStringToSeconds(entry.Timestamp, kTimeLayout);
        if (!seconds) continue;
        entries.push_back({std::to_string(*seconds), entry.Severity,
                           kit::CutOverLimit(entry.Message)});
      }
    }
  }
  if (entries.empty()) {
    entries.push_back({std::to_string(now), "Unknown", kFallbackLogMessage});
  }
  kit::KeepFirst(entries, utils::MAX_LOGS);
  return utils::LogsJson(entries);
}

Result<std::optional<jobSessionItem>> convertJobSession(jobSessionResponse r) {
  if (!isValidJobType(r.Type)) return std::optional<jobSessionItem>();
  auto start = utils::ConvertDateStringToSeconds(r.StartTime, kTimeLayout);
  if (!start) return Fail(start.error());
  auto end = utils::ConvertDateStringToSeconds(r.EndTime, kTimeLayout);
  if (!end) return Fail(end.error());
  auto size = utils::ConvertSize(std::to_string(r.Size), "KB", "B");
  if (!size) return Fail(size.error());
  bool unknown = false;
  jobSessionItem item;
  item.PolicyName = std::move(r.PolicyName);
  item.Status = std::to_string(r.Status);
  item.StartTime = *start;
  item.EndTime = *end;
  item.Size = std::move(*size);
  item.SessionId = std::to_string(r.SessionId);
  item.Level = getJobLevel(r.Level, unknown);
  item.ExpirationAt = *start + r.ExpirationAt;
  item.Type = getJobType(r.Type, unknown);
  item.Assets = std::move(r.Assets);
  item.Logs = std::move(r.Logs);
  return std::optional<jobSessionItem>(std::move(item));
}

Result<std::vector<jobSessionItem>> GetJobSessions(RunContext& run, std::string_view start) {
  NetBackupClient& client = run.client;
  auto levelsBody = client.Get("/config/retentionlevels");
  if (!levelsBody) return Fail(utils::WrapErr(levelsBody.error()));
  auto levels = json::Unmarshal<retentionLevelsResponse>(*levelsBody);
  if (!levels) return Fail(utils::WrapErrWithDebug(levels.error(), *levelsBody));
  levelsBody->clear();

  Stopwatch pages(run.times, RunTimes::kJobPages);
  auto listed = client.List<jobSessionListData>(
      "/admin/jobs", {{"filter", {JobFilter(start, kBackupTypeFilter)}}});
  if (!listed) return Fail(listed.error());
  pages.Stop();
  Stopwatch orphanTime(run.times, RunTimes::kOrphans);
  JobList list(std::move(*listed));
  std::vector<std::size_t> parents = list.Parents();

  // Orphans, with their try-logs, one after another.
  std::vector<jobSessionListData> orphans = list.Orphans();
  for (auto& orphan : orphans) {
    auto body = client.Get("/admin/jobs/" + httpclient::EscapePathSegment(orphan.Id) +
                           "/try-logs");
    if (!body) continue;
    auto logs = json::Unmarshal<tryLogsResponse>(*body);
    if (!logs) return Fail(utils::WrapErrWithDebug(logs.error(), *body));
    orphan.Attributes.Logs = std::move(*logs);
  }
  run.JobSessionChildren = std::move(orphans);

  auto stored = ReadStoredRows(run.connection_id, repositories::RunningJobType::Backup);
  if (!stored) return Fail(stored.error());
  orphanTime.Stop();

  std::erase_if(parents, [&](std::size_t p) { return list.Items()[p].Attributes.PolicyName == "*NULL*"; });
  std::vector<std::unique_ptr<convertedParent>> results(parents.size());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          utils::GlobalClock().Now().time_since_epoch())
                          .count();
  Stopwatch parentTime(run.times, RunTimes::kParents);
  auto st = detail::FanOut(parents.size(), [&](std::size_t slot) -> utils::Status {
    const jobSessionListData& parent = list.Items()[parents[slot]];
    Stopwatch familyTime(run.times, RunTimes::kFamilies);
    Family family = list.FamilyOf(parents[slot]);
    stored->Join(family, /*with_logs=*/true);
    familyTime.Stop();

    Stopwatch requesting(run.times, RunTimes::kDetailRequests);
    auto body = client.Get("/admin/jobs/" + httpclient::EscapePathSegment(parent.Id));
    requesting.Stop();
    if (!body) {
      if (kit::StatusOf(body.error()) == 404) {
        LeaveOut(parent, body.error());
        return {};
      }
      return Fail(utils::WrapErr(body.error()));
    }
    Stopwatch decoding(run.times, RunTimes::kDetailDecode);
    auto detail = json::Unmarshal<jobSessionDetailResponse>(*body);
    if (!detail) {
      LeaveOut(parent, detail.error());
      return {};
    }
    body->clear();
    body->shrink_to_fit();
    auto& d = detail->Data.Attributes;
    jobSessionResponse r;
    r.PolicyName = std::move(d.PolicyName);
    r.Status = d.Status;
    r.StartTime = std::move(d.StartTime);
    r.EndTime = std::move(d.EndTime);
    r.Size = family.size;
    r.SessionId = d.JobId;
    r.Level = std::move(d.ScheduleType);
    r.Type = std::move(d.JobType);
    r.Assets = utils::AssetsJson({utils::JobSessionAsset{std::move(d.ClientName)}});
    const std::string level = std::to_string(d.RetentionLevel);
    for (const auto& l : levels->Data) {
      if (l.Id == level) {
        r.ExpirationAt = l.Attributes.RetentionPeriodInSeconds;
        break;
      }
    }
    decoding.Stop();
    if (r.Status != 0) {
      // Family members in ascending job number; a stored row's own try-logs stand in for
      // a request.
      std::vector<tryLogsResponse> fetched;
      fetched.reserve(family.members.size());
      std::vector<const tryLogsResponse*> logs;
      for (const auto& [job, kept] : family.members) {
        if (kept) {
          logs.push_back(&*kept);
          continue;
        }
        Stopwatch tryLogRequest(run.times, RunTimes::kTryLogRequests);
        auto answer = client.Get(TryLogsPath(job));
        tryLogRequest.Stop();
        if (!answer) continue;
        Stopwatch tryLogDecode(run.times, RunTimes::kTryLogDecode);
        auto decoded = json::Unmarshal<tryLogsResponse>(*answer);
        if (!decoded) continue;
        fetched.push_back(std::move(*decoded));
        logs.push_back(&fetched.back());
      }
      Stopwatch extracting(run.times, RunTimes::kTryLogDecode);
      r.Logs = extractErrorLogs(logs, now);
    }
    Stopwatch converting(run.times, RunTimes::kTaskConversion);
    results[slot] = ConvertInTask(std::move(r));
    converting.Stop();
    for (int64_t row : family.rows) run.running.Consume(row);
    return {};
  });
  if (!st) return Fail(st.error());
  parentTime.Stop();
  Stopwatch conversion(run.times, RunTimes::kConversion);
  list.Clear();

  std::vector<jobSessionItem> out;
  out.reserve(results.size());
  for (auto& c : results) {
    if (!c) continue;
    if (c->unknownType) {
      const auto& data = *c->original;
      if (data) {
        utils::AddLog("Job type not defined: " + utils::CutQuote(c->type) +
                          ".\n Original data: " + utils::CutQuote(*data),
                      utils::LogLevel::Warning);
      } else {
        utils::AddLog("Job type not defined: " + utils::CutQuote(c->type) +
                          ".\n error: " + data.error().Text(),
                      utils::LogLevel::Error);
      }
    }
    if (c->unknownLevel && c->validType) {
      utils::AddLog("Job level not defined: " + utils::CutQuote(c->level) + ".",
                    utils::LogLevel::Warning);
    }
    if (!c->item) return Fail(c->item.error());
    if (*c->item) out.push_back(std::move(**c->item));
    c.reset();
  }
  return out;
}

}  // namespace netBackupV104
