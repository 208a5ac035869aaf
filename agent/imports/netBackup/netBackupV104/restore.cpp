#include <mutex>
#include <optional>
#include <utility>

#include "agent/imports/netBackup/netBackupV104/families.h"
#include "agent/imports/netBackup/netBackupV104/steps.h"
#include "agent/utils/convert.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"
#include "base/httpclient/encoding.h"

namespace netBackupV104 {

using utils::Fail;
using utils::Result;

Result<restoreItem> convertRestore(const jobSessionResponse& r) {
  auto start = utils::ConvertDateStringToSeconds(r.StartTime, kTimeLayout);
  if (!start) return Fail(start.error());
  auto end = utils::ConvertDateStringToSeconds(r.EndTime, kTimeLayout);
  if (!end) return Fail(end.error());
  auto size = utils::ConvertSize(std::to_string(r.Size), "KB", "B");
  if (!size) return Fail(size.error());
  return restoreItem{std::to_string(r.Status), *start, *end, std::move(*size),
                     std::to_string(r.SessionId)};
}

Result<std::vector<restoreItem>> GetRestores(RunContext& run, std::string_view start) {
  NetBackupClient& client = run.client;
  auto listed = client.List<jobSessionListData>(
      "/admin/jobs", {{"filter", {JobFilter(start, kRestoreTypeFilter)}}});
  if (!listed) return Fail(utils::WrapErr(listed.error()));
  JobList list(std::move(*listed));
  std::vector<std::size_t> parents = list.Parents();
  run.RestoreChildren = list.Orphans();

  auto stored = ReadStoredRows(run.connection_id, repositories::RunningJobType::Restore);
  if (!stored) return Fail(stored.error());

  std::erase_if(parents,
                [&](std::size_t p) { return list.Items()[p].Attributes.PolicyName == "*NULL*"; });
  std::vector<std::optional<jobSessionResponse>> results(parents.size());
  auto st = detail::FanOut(parents.size(), [&](std::size_t slot) -> utils::Status {
    const jobSessionListData& parent = list.Items()[parents[slot]];
    Family family = list.FamilyOf(parents[slot]);
    stored->Join(family, /*with_logs=*/false);
    auto body = client.Get("/admin/jobs/" + httpclient::EscapePathSegment(parent.Id));
    if (!body) {
      // A restore gone from the server is left out like a job session; any other failure
      // fails the step.
      if (kit::StatusOf(body.error()) == 404) {
        LeaveOut(parent, body.error());
        return {};
      }
      return Fail(utils::WrapErr(body.error()));
    }
    auto detail = json::Unmarshal<jobSessionDetailResponse>(*body);
    if (!detail) {
      LeaveOut(parent, detail.error());
      return {};
    }
    auto& d = detail->Data.Attributes;
    jobSessionResponse r;
    r.Status = d.Status;
    r.StartTime = std::move(d.StartTime);
    r.EndTime = std::move(d.EndTime);
    r.SessionId = d.JobId;
    r.Size = family.size;
    results[slot] = std::move(r);
    for (int64_t row : family.rows) run.running.Consume(row);
    return {};
  });
  if (!st) return Fail(st.error());
  list.Clear();

  std::vector<restoreItem> out;
  out.reserve(results.size());
  for (const auto& r : results) {
    if (!r) continue;
    auto item = convertRestore(*r);
    if (!item) return Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace netBackupV104
