#include "base/utils/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/utils/files.h"

namespace utils {
namespace {

Result<UniqueFd> Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  return fd;
}

// flock, again after a signal: 0, or the errno of the failure.
int Flock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

Result<FileLock> LockFile(const std::string& path, const std::function<void()>& waiting) {
  auto fd = Open(path);
  if (!fd) return Fail(fd.error());
  int err = Flock(fd->get(), LOCK_EX | LOCK_NB);
  if (err == EWOULDBLOCK) {
    if (waiting) waiting();
    err = Flock(fd->get(), LOCK_EX);
  }
  if (err != 0) return Fail(PathError("lock", path, err));
  return FileLock(std::move(*fd), path);
}

Result<FileLock> TryLockFile(const std::string& path) {
  auto fd = Open(path);
  if (!fd) return Fail(fd.error());
  int err = Flock(fd->get(), LOCK_EX | LOCK_NB);
  if (err == EWOULDBLOCK) return FileLock();
  if (err != 0) return Fail(PathError("lock", path, err));
  return FileLock(std::move(*fd), path);
}

}  // namespace utils
