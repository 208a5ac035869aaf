// An exclusive operating-system lock on a file, for keeping programs that share a folder from
// working in it at the same time.
//
// The lock belongs to the open file description (flock), so two opens of the same file contend
// even inside one process, and the kernel lets go of it when the descriptor is closed or the
// process ends, however it ends: a lock file never needs cleaning. The descriptor is not
// inherited by programs this process starts.
#pragma once

#include <functional>
#include <string>

#include "base/error/error.h"
#include "base/utils/fd.h"

namespace utils {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Whether this holds the lock.
  bool held() const { return fd_.valid(); }
  const std::string& path() const { return path_; }
  // Lets the lock go now; the destructor does the same.
  void Release() { fd_.Reset(); }

 private:
  friend Result<FileLock> LockFile(const std::string&, const std::function<void()>&);
  friend Result<FileLock> TryLockFile(const std::string&);
  FileLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;
};

// Opens `path` (created owner read-write when missing; its folder must exist) and takes the
// exclusive lock on it. When another holder has it, `waiting` (when set) is called once, and
// the call then waits until the lock is free; `waiting` is never called when the lock was free.
// Errors ("open <path>: ...", "lock <path>: ..."): the file can't be opened for writing (a
// read-only folder or file system, a folder in its place), or the file system refuses locks.
Result<FileLock> LockFile(const std::string& path, const std::function<void()>& waiting = {});

// The same without waiting: a FileLock that holds nothing (held() false) when another holder
// has the lock.
Result<FileLock> TryLockFile(const std::string& path);

}  // namespace utils
