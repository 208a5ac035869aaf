#include "agent/imports/druva/druvaV1/restore_processor.h"

#include "agent/repositories/running_jobs.h"
#include "agent/utils/location_error.h"

namespace druvaV1 {

utils::Result<std::vector<utils::RestoreEvidence>> RestoreProcessor::Process(
    const std::vector<api::Restore>& restores, JobKeys& keys) const {
  std::vector<utils::RestoreEvidence> out;
  std::set<std::string> done;
  for (const auto& r : restores) {
    const std::string key = JobKey(r.Endpoint, r.RestoreId);
    const std::string& startTime = r.StartTime.empty() ? r.EndTime : r.StartTime;
    if (r.EndTime.empty()) {
      if (keys.delivered.contains(key) || keys.stored.contains(key)) continue;
      auto st = repositories::AddRunningJob(
          tool_.ConnectionId, repositories::RunningJobType::Restore,
          RunningJobSession{r.RestoreId, r.Endpoint, fromDate_, toDate_});
      if (!st) return utils::Fail(utils::WrapErr(st.error()));
      keys.stored.insert(key);
      continue;
    }
    if (!done.insert(key).second) continue;
    auto start = client_.ConvertApiDateToTimestamp(startTime, true);
    if (!start) return utils::Fail(start.error());
    auto end = client_.ConvertApiDateToTimestamp(r.EndTime, true);
    if (!end) return utils::Fail(end.error());
    out.push_back(utils::RestoreEvidence{std::to_string(r.RestoreId), *start, *end, r.Status,
                                         std::to_string(r.Size)});
  }
  return out;
}

}  // namespace druvaV1
