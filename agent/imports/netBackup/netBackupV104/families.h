// Job families: NetBackup lists a backup or restore as a parent job and child jobs that point
// to it. A step's job list is split into parents and orphans (children whose parent is not in
// the list, stored for a later run), and each parent's family is gathered from the list and
// from the child jobs that earlier runs stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/imports/netBackup/netBackupV104/types.h"
#include "agent/repositories/running_jobs.h"
#include "base/error/error.h"

namespace netBackupV104 {

// One parent's family.
struct Family {
  uint64_t parent = 0;
  uint64_t size = 0;  // kilobytes of every member, each job once
  // Every member's job number, the parent's included, with the try-logs a stored row brought.
  std::map<uint64_t, std::optional<tryLogsResponse>> members;
  // The stored rows that joined the family, ascending.
  std::vector<int64_t> rows;
};

// A step's job list, each job number once (a job listed twice keeps its later item, in that
// item's place), indexed for the family walks. Read-only once built, so the parents' tasks
// share it.
class JobList {
 public:
  explicit JobList(std::vector<jobSessionListData> items);

  const std::vector<jobSessionListData>& Items() const { return items_; }
  // The positions of the parents, in list order.
  std::vector<std::size_t> Parents() const;
  // The children whose chain of parents reaches no parent of the list (a loop reaches none),
  // in list order.
  std::vector<jobSessionListData> Orphans() const;
  // The family of the parent at `position` as far as the list shows it.
  Family FamilyOf(std::size_t position) const;

  // Gives the items up (the list is no longer used afterwards).
  void Clear();

 private:
  std::vector<jobSessionListData> items_;
  std::unordered_map<uint64_t, std::size_t> index_;                 // job number -> position
  std::unordered_map<uint64_t, std::vector<std::size_t>> children_;  // parent -> children
};

// The child jobs of a connection and type that earlier runs stored, read once per step.
struct StoredRow {
  int64_t id = 0;
  jobSessionListData job;
};
class StoredRows {
 public:
  StoredRows() = default;
  explicit StoredRows(std::vector<StoredRow> rows);

  // Adds the stored rows that belong to the family: a row whose job is a member, and a row
  // whose parent is a member (also one that joined through another row). A job counts once:
  // a row of a job that is a member already adds no kilobytes. With `with_logs` a joining
  // row's try-logs go with its member.
  void Join(Family& family, bool with_logs) const;

  std::size_t size() const { return rows_.size(); }

 private:
  std::vector<StoredRow> rows_;
  std::unordered_multimap<uint64_t, std::size_t> by_job_;
  std::unordered_multimap<uint64_t, std::size_t> by_parent_;
};

// Reads the stored rows of the connection and type. A row that cannot be decoded ends the
// read with the warning "Stored child jobs could not all be read: %s"; the rows before it are
// used. A store that cannot be read fails.
utils::Result<StoredRows> ReadStoredRows(const std::string& connection_id,
                                         repositories::RunningJobType type);

}  // namespace netBackupV104
