#include "agent/imports/dataProtector/dataProtectorV10/processors.h"

#include <charconv>
#include <chrono>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "agent/imports/dataProtector/dataProtectorV10/names.h"
#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/logs.h"
#include "agent/utils/convert.h"
#include "agent/utils/location_error.h"
#include "base/utils/clock.h"
#include "base/strings/strings.h"

namespace dataProtectorV10 {
namespace {

using utils::Fail;
using utils::Result;

constexpr std::string_view kVmSpecificationPrefix = "VEAgent ";
constexpr std::string_view kCompleted = "COMPLETED";
constexpr std::string_view kPermanent = "PERMANENT";
constexpr std::chrono::hours kPermanentRetention{876000};  // 100 years of 365 days
constexpr int64_t kMegabyte = 1048576;

std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The current time in the local zone, from the process-wide clock.
utils::Time Now() {
  return utils::Time::FromTimePoint(utils::GlobalClock().Now(), utils::Zone::Local());
}

struct Times {
  int64_t Start = 0;
  int64_t End = 0;
};

Result<Times> SessionTimes(const Session& s) {
  auto start = convertApiDateToTimestamp(s.StartTime);
  if (!start) return Fail(utils::WrapErrWithDebug(start.error(), s.StartTime));
  const std::string& endText = *s.EndTime;
  auto end = convertApiDateToTimestamp(endText);
  if (!end) return Fail(utils::WrapErrWithDebug(end.error(), endText));
  return Times{*start, *end};
}

}  // namespace

const std::vector<std::string>& JobSessionTypeNames() {
  static const std::vector<std::string> types = {"BACKUP", "COPY", "VERIFICATION", "REPLICATION"};
  return types;
}

const std::vector<std::string>& RestoreTypeNames() {
  static const std::vector<std::string> types = {"RESTORE"};
  return types;
}

Result<std::string> convertDateToApiFormat(std::string_view text) {
  return kit::ToForm(text, kit::DateForm::UTC);
}

Result<int64_t> convertApiDateToTimestamp(std::string_view text) {
  return kit::UnixSeconds(text);
}

std::string resolveLevel(std::string_view backupTypeName) {
  const std::string name = utils::AsciiLowerCopy(backupTypeName);
  if (Contains(name, "full") || Contains(name, "copy")) return std::string(utils::JobLevelFull);
  if (Contains(name, "incr") || Contains(name, "delta")) {
    return std::string(utils::JobLevelIncremental);
  }
  if (Contains(name, "diff")) return std::string(utils::JobLevelDifferential);
  if (Contains(name, "trans")) return std::string(utils::JobLevelTransactional);
  return std::string(utils::JobLevelNotDefined);
}

std::string resolveType(std::string_view typeName) {
  if (typeName == "COPY") return std::string(utils::JobTypeCopy);
  if (typeName == "REPLICATION") return std::string(utils::JobTypeReplication);
  if (typeName == "VERIFICATION") return std::string(utils::JobTypeVerify);
  return std::string(utils::JobTypeBackup);
}

Result<ObjectsSummary> getSessionSizeAssetsAndRetentionFromObjects(
    const std::vector<SessionObject>& objects, const utils::Time& now) {
  ObjectsSummary out;
  std::set<std::string> seen;
  for (const SessionObject& o : objects) {
    if (__builtin_add_overflow(out.Size, o.Size, &out.Size)) {
      return Fail("the sizes of the session's objects add up to more than a 64-bit number holds");
    }
    if (seen.insert(o.Client).second) out.Assets.push_back(o.Client);
  }
  if (!objects.empty()) {
    const DataProtection& p = objects.front().Protection;
    if (p.ProtectionTypeName == kPermanent) {
      out.Retention = now.Add(kPermanentRetention).Format(utils::kLayoutRFC3339);
    } else {
      out.Retention = p.ProtectionTime;
    }
  }
  return out;
}

std::vector<std::string> getAssetsFromObjectsOutput(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (!Contains(line, "VM Name")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.emplace_back(utils::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  return out;
}

std::string resolveLogMessages(const std::vector<SessionMessage>& messages) {
  std::vector<SessionMessage> last = messages;
  kit::KeepLast(last, utils::MAX_LOGS);
  std::vector<utils::JobSessionLog> logs;
  logs.reserve(last.size());
  for (const SessionMessage& m : last) {
    auto when = convertApiDateToTimestamp(m.Time);
    std::string text;
    for (size_t i = 0; i < m.Strings.size(); ++i) {
      if (i > 0) text += '\n';
      text += m.Strings[i];
    }
    logs.push_back({std::to_string(when ? *when : 0), m.Level, kit::CutAtLimit(text)});
  }
  return utils::LogsJson(logs);
}

std::string convertAssetsToJson(const std::optional<std::vector<std::string>>& assets) {
  if (!assets) return "null";
  std::vector<utils::JobSessionAsset> list;
  list.reserve(assets->size());
  for (const auto& a : *assets) list.push_back({a});
  return utils::AssetsJson(list);
}

int64_t getSizeFromLogMessages(const std::vector<SessionMessage>& messages) {
  if (messages.empty()) return 0;
  const std::vector<std::string>& strings = messages.back().Strings;
  if (strings.size() < 3) return 0;
  static const RE2 pattern(R"((\d+)[\s]MB)");
  std::string digits;
  if (!RE2::PartialMatch(strings[strings.size() - 3], pattern, &digits)) return 0;
  int64_t megabytes = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), megabytes);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  int64_t bytes = 0;
  if (__builtin_mul_overflow(megabytes, kMegabyte, &bytes)) return 0;
  return bytes;
}

Result<std::vector<utils::JobSession>> JobSessionProcessor::Process(
    const std::vector<Session>& sessions) {
  std::vector<utils::JobSession> out;
  const utils::Time now = Now();
  for (const Session& s : sessions) {
    if (!s.Ended()) {
      auto stored = store_({.Id = 0,
                            .ConnectionId = tool_.ConnectionId,
                            .SessionId = s.Id,
                            .SessionName = s.Name,
                            .SessionType = kRunningBackup});
      if (!stored) return Fail(utils::WrapErr(stored.error()));
      continue;
    }
    auto times = SessionTimes(s);
    if (!times) return Fail(times.error());

    auto objects = client_.GetSessionObjects(s.Name);
    if (!objects) return Fail(objects.error());
    auto summary = getSessionSizeAssetsAndRetentionFromObjects(*objects, now);
    if (!summary) {
      return Fail(utils::WrapErr(utils::Wrapf("session " + Quoted(s.Name) + ": ", summary.error())));
    }

    std::optional<std::vector<std::string>> assets;
    if (!objects->empty()) assets = summary->Assets;
    if (std::string_view(s.BackupSpecification).starts_with(kVmSpecificationPrefix)) {
      auto lines = client_.GetSessionObjectsFromCommand(s.Name);
      if (!lines) return Fail(lines.error());
      std::vector<std::string> machines = getAssetsFromObjectsOutput(*lines);
      if (machines.empty() && !objects->empty()) machines.push_back(objects->front().Client);
      assets = std::move(machines);
    }

    const std::string retention = summary->Retention.empty() ? s.StartTime : summary->Retention;

    std::string logs = "[]";
    if (s.StatusName != kCompleted) {
      // A failed read of the messages counts as no messages.
      auto messages = client_.GetSessionMessages(s.Name, std::string(logMessageLevel));
      logs = resolveLogMessages(messages ? *messages : std::vector<SessionMessage>{});
    }

    auto expiration = convertApiDateToTimestamp(retention);
    if (!expiration) return Fail(utils::WrapErrWithDebug(expiration.error(), retention));

    out.push_back(utils::JobSession{.PolicyName = UpperName(s.BackupSpecification),
                                    .Status = s.StatusName,
                                    .StartTime = times->Start,
                                    .EndTime = times->End,
                                    .Size = std::to_string(summary->Size),
                                    .SessionId = s.Name,
                                    .Level = resolveLevel(s.BackupTypeName),
                                    .ExpirationAt = *expiration,
                                    .Type = resolveType(s.TypeName),
                                    .Assets = convertAssetsToJson(assets),
                                    .Logs = std::move(logs)});
  }
  return out;
}

Result<std::vector<utils::RestoreEvidence>> RestoreEvidenceProcessor::Process(
    const std::vector<Session>& sessions) {
  std::vector<utils::RestoreEvidence> out;
  for (const Session& s : sessions) {
    if (!s.Ended()) {
      auto stored = store_({.Id = 0,
                            .ConnectionId = tool_.ConnectionId,
                            .SessionId = s.Id,
                            .SessionName = s.Name,
                            .SessionType = kRunningRestore});
      if (!stored) return Fail(utils::WrapErr(stored.error()));
      continue;
    }
    auto times = SessionTimes(s);
    if (!times) return Fail(times.error());
    // A failed read of the messages counts as no messages: a size of 0.
    auto messages = client_.GetSessionMessages(s.Name, std::nullopt);
    const int64_t size = messages ? getSizeFromLogMessages(*messages) : 0;
    out.push_back(utils::RestoreEvidence{.SessionId = s.Id,
                                         .StartTime = times->Start,
                                         .EndTime = times->End,
                                         .Status = s.StatusName,
                                         .Size = std::to_string(size)});
  }
  return out;
}

}  // namespace dataProtectorV10
