#include "agent/imports/netBackup/netBackupV104/families.h"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_set>

#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"

namespace netBackupV104 {

JobList::JobList(std::vector<jobSessionListData> items) {
  std::unordered_map<uint64_t, std::size_t> last;
  last.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) last[items[i].Attributes.JobId] = i;
  if (last.size() == items.size()) {
    items_ = std::move(items);
  } else {
    items_.reserve(last.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (last[items[i].Attributes.JobId] == i) items_.push_back(std::move(items[i]));
    }
  }
  index_.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const auto& a = items_[i].Attributes;
    index_[a.JobId] = i;
    if (!items_[i].IsParent()) children_[a.ParentJobId].push_back(i);
  }
}

void JobList::Clear() {
  items_ = {};
  index_ = {};
  children_ = {};
}

std::vector<std::size_t> JobList::Parents() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].IsParent()) out.push_back(i);
  }
  return out;
}

std::vector<jobSessionListData> JobList::Orphans() const {
  // Whether a job number reaches a parent, worked out once per number.
  std::unordered_map<uint64_t, bool> reaches;
  auto reaches_parent = [&](uint64_t start) {
    std::vector<uint64_t> chain;
    std::unordered_set<uint64_t> on_chain;
    bool answer = false;
    uint64_t n = start;
    for (;;) {
      if (auto known = reaches.find(n); known != reaches.end()) {
        answer = known->second;
        break;
      }
      auto it = index_.find(n);
      if (it == index_.end() || !on_chain.insert(n).second) {
        answer = false;  // not listed, or a loop
        break;
      }
      chain.push_back(n);
      const auto& item = items_[it->second];
      if (item.IsParent()) {
        answer = true;
        break;
      }
      n = item.Attributes.ParentJobId;
    }
    for (uint64_t c : chain) reaches[c] = answer;
    return answer;
  };
  std::vector<jobSessionListData> out;
  for (const auto& item : items_) {
    if (item.IsParent()) continue;
    if (!reaches_parent(item.Attributes.ParentJobId)) out.push_back(item);
  }
  return out;
}

Family JobList::FamilyOf(std::size_t position) const {
  const auto& parent = items_[position];
  Family family;
  family.parent = parent.Attributes.JobId;
  family.size = parent.Attributes.Size;
  family.members.emplace(family.parent, std::nullopt);
  std::vector<uint64_t> todo{family.parent};
  while (!todo.empty()) {
    uint64_t job = todo.back();
    todo.pop_back();
    auto kids = children_.find(job);
    if (kids == children_.end()) continue;
    // Pushed in reverse so the walk takes the children in list order.
    for (auto it = kids->second.rbegin(); it != kids->second.rend(); ++it) {
      const auto& child = items_[*it].Attributes;
      if (!family.members.emplace(child.JobId, std::nullopt).second) continue;
      family.size += child.Size;
      todo.push_back(child.JobId);
    }
  }
  return family;
}

StoredRows::StoredRows(std::vector<StoredRow> rows) : rows_(std::move(rows)) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    by_job_.emplace(rows_[i].job.Attributes.JobId, i);
    by_parent_.emplace(rows_[i].job.Attributes.ParentJobId, i);
  }
}

void StoredRows::Join(Family& family, bool with_logs) const {
  if (rows_.empty()) return;
  std::deque<uint64_t> todo;
  for (const auto& [job, logs] : family.members) todo.push_back(job);
  std::set<std::size_t> taken;
  while (!todo.empty()) {
    uint64_t member = todo.front();
    todo.pop_front();
    // A row of a job that is a member already: it goes with the family, counted once.
    auto [j, jend] = by_job_.equal_range(member);
    for (; j != jend; ++j) taken.insert(j->second);
    // In the store's order, so that of two rows of one job the first one counts.
    std::vector<std::size_t> kids;
    auto [p, pend] = by_parent_.equal_range(member);
    for (; p != pend; ++p) kids.push_back(p->second);
    std::sort(kids.begin(), kids.end());
    for (std::size_t k : kids) {
      if (!taken.insert(k).second) continue;
      const auto& a = rows_[k].job.Attributes;
      auto added = family.members.emplace(a.JobId, std::nullopt);
      if (!added.second) continue;
      family.size += a.Size;
      if (with_logs) added.first->second = a.Logs;
      todo.push_back(a.JobId);
    }
  }
  for (std::size_t i : taken) family.rows.push_back(rows_[i].id);
  std::sort(family.rows.begin(), family.rows.end());
}

utils::Result<StoredRows> ReadStoredRows(const std::string& connection_id,
                                         repositories::RunningJobType type) {
  auto handler = repositories::GetRunningJobs<jobSessionListData>(connection_id, type);
  if (!handler) return utils::Fail(handler.error());
  std::vector<StoredRow> rows;
  {
    auto it = handler->Lazy();
    if (!it) return utils::Fail(utils::WrapErr(it.error()));
    while (it->Next()) {
      auto row = it->Current();
      if (!row) return utils::Fail(utils::WrapErr(row.error()));
      rows.push_back(StoredRow{row->ID, std::move(row->Job)});
    }
    // The walk ends at the last row, or at a row it could not read.
    auto ended = it->Current();
    if (!ended && ended.error().Text() != "no current item available") {
      utils::AddLog("Stored child jobs could not all be read: " + ended.error().Text(),
                    utils::LogLevel::Warning);
    }
  }
  if (auto closed = handler->Close(); !closed) return utils::Fail(closed.error());
  return StoredRows(std::move(rows));
}

}  // namespace netBackupV104

