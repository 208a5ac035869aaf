#include "agent/runlock/runlock.h"

#include <filesystem>
#include <system_error>

#include "agent/variables/variables.h"
#include "base/utils/files.h"

namespace runlock {

namespace fs = std::filesystem;

std::string BaseFolderShown() {
  const std::string base = variables::BaseFolder();
  std::error_code ec;
  fs::path shown = fs::absolute(base.empty() ? fs::path(".") : fs::path(base), ec);
  if (ec) shown = base.empty() ? fs::path(".") : fs::path(base);
  std::string text = shown.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string LockFilePath() { return BaseFolderShown() + "/storage/.run.lock"; }

std::string WaitingMessage() {
  return "Waiting for the run in progress in " + BaseFolderShown() + " to end...";
}

utils::Result<utils::FileLock> Take(const std::function<void(const std::string&)>& waiting) {
  const std::string lockFile = LockFilePath();
  const std::string prefix = "Error taking the run lock " + lockFile + ": ";
  if (auto made = utils::MkdirAll(fs::path(lockFile).parent_path().string(), 0777); !made) {
    return utils::Fail(utils::Wrapf(prefix, made.error()));
  }
  auto lock = utils::LockFile(lockFile, [&] {
    if (waiting) waiting(WaitingMessage());
  });
  if (!lock) return utils::Fail(utils::Wrapf(prefix, lock.error()));
  return lock;
}

}  // namespace runlock
