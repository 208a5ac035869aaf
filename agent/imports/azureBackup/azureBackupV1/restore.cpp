#include "agent/imports/azureBackup/azureBackupV1/restore.h"

#include <utility>

namespace azureBackupV1 {
namespace {

utils::Result<restoreItem> processRestore(const jobSessionDetailResponse& detail) {
  auto times = processSessionTimes(detail);
  if (!times) return utils::Fail(times.error());
  auto size = calculateSize(detail.Properties.ExtendedInfo.Bag);
  if (!size) return utils::Fail(size.error());
  return restoreItem{detail.Properties.Status, times->first, times->second, std::move(*size),
                     detail.SessionId};
}

}  // namespace

utils::Result<std::vector<restoreItem>> processRestores(std::vector<jobSessionDetailResponse> details) {
  std::vector<restoreItem> items;
  for (auto& detail : details) {
    if (detail.Properties.Status == "InProgress") continue;
    if (detail.Properties.EndTime.empty()) detail.Properties.EndTime = detail.Properties.StartTime;
    auto item = processRestore(detail);
    if (!item) return utils::Fail(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

utils::Result<std::vector<restoreItem>> AzureBackupClient::GetRestores(const std::string& start,
                                                                       const std::string& end) {
  auto details = fetchJobSessions(start, end, "Restore");
  if (!details) return utils::Fail(details.error());
  return processRestores(std::move(*details));
}

std::vector<utils::RestoreEvidence> PrepareRestoreProcessor::ProcessRestores(
    const std::vector<restoreItem>& items) const {
  std::vector<utils::RestoreEvidence> out;
  out.reserve(items.size());
  for (const auto& i : items) {
    out.push_back(utils::RestoreEvidence{i.SessionId, i.StartTime, i.EndTime, i.Status, i.Size});
  }
  return out;
}

}  // namespace azureBackupV1
