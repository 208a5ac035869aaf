#include "agent/imports/oracleBackup/oracleBackupV1/sessions/common.h"

#include <cmath>
#include <limits>

#include "agent/imports/kit/dates.h"
#include "agent/utils/location_error.h"

namespace oracleBackupV1::sessions {

namespace {
constexpr std::string_view kWindowLayout = "2006-01-02 15:04:05";
constexpr int64_t kGiB = int64_t{1} << 30;
}  // namespace

utils::Result<Window> ParseWindow(std::string_view startDate, std::string_view endDate) {
  auto start = utils::Parse(kWindowLayout, startDate);
  if (!start) return utils::Fail(utils::WrapErr(utils::Wrapf("error parsing start date: ", start.error())));
  auto end = utils::Parse(kWindowLayout, endDate);
  if (!end) return utils::Fail(utils::WrapErr(utils::Wrapf("error parsing end date: ", end.error())));
  return Window{*start, *end};
}

bool InWindow(const Window& window, const utils::Time& t) {
  return !t.Before(window.start) && t.Before(window.end);
}

bool IsKept(std::string_view state, std::string_view kept1, std::string_view kept2) {
  return state == kept1 || state == kept2;
}

utils::Result<utils::Time> ReadTime(std::string_view backupId, std::string_view field,
                                    std::string_view text) {
  auto t = kit::ReadRFC3339(text);
  if (!t) {
    return utils::Fail(utils::Wrapf("backup " + std::string(backupId) + ": " + std::string(field) +
                                        " could not be read: ",
                                    t.error()));
  }
  return *t;
}

std::string ExtractPolicyName(const std::vector<utils::Policy>& policies, std::string_view asset) {
  for (const auto& p : policies) {
    if (p.AssetName == asset) return p.PolicyName;
  }
  return std::string(asset);
}

std::string AssetsText(std::string_view asset) {
  return utils::AssetsJson({utils::JobSessionAsset{std::string(asset)}});
}

utils::Result<std::string> WholeGbSize(std::optional<int64_t> gb) {
  if (!gb) return std::string("0");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kGiB;
  if (*gb > kMax || *gb < -kMax) {
    return utils::Fail("size of " + std::to_string(*gb) + " GB is out of range");
  }
  return std::to_string(*gb * kGiB);
}

utils::Result<std::string> FractionalGbSize(std::optional<double> gb) {
  if (!gb) return std::string("0");
  const double bytes = *gb * 1024.0 * 1024.0 * 1024.0;
  // 2^63 is the first value int64_t cannot hold.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(bytes) || bytes >= kLimit || bytes <= -kLimit) {
    return utils::Fail(std::string("size in GB is out of range"));
  }
  return std::to_string(static_cast<int64_t>(std::trunc(bytes)));
}

utils::Result<int64_t> ExpiryAfter(const utils::Time& from, std::optional<int64_t> days) {
  const utils::Time utc = from.UTC();
  if (!days) return utc.AddDate(999, 0, 0).Unix();
  // Beyond a million days (some 2700 years) the calendar arithmetic has no meaning.
  constexpr int64_t kMaxDays = 1'000'000;
  if (*days > kMaxDays || *days < -kMaxDays) {
    return utils::Fail("retention of " + std::to_string(*days) + " days is out of range");
  }
  return utc.AddDate(0, 0, static_cast<int>(*days)).Unix();
}

utils::JobSession BaseSession(std::string_view asset, std::string policyName, std::string status,
                              std::string sessionId) {
  utils::JobSession s;
  s.PolicyName = std::move(policyName);
  s.Status = std::move(status);
  s.SessionId = std::move(sessionId);
  s.Type = std::string(utils::JobTypeBackup);
  s.Assets = AssetsText(asset);
  s.Logs = "";
  return s;
}

}  // namespace oracleBackupV1::sessions
