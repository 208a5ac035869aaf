#include "update/fileManipulate/fileManipulate.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "update/signature/signature.h"

namespace fileManipulate {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// The temporary file beside the target; removed when it goes out of scope unless released.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  utils::Status Create(const std::string& pattern) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      return utils::Fail("create temporary file " + pattern + ": " + ErrnoText(errno));
    }
    ::close(fd);
    path_ = name.data();
    return {};
  }
  const std::string& path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

utils::Status SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::Fail("open " + path + ": " + ErrnoText(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return utils::Fail("sync " + path + ": " + ErrnoText(err));
  return {};
}

// The updater is one task, so reading the umask by setting it back at once is safe here.
mode_t ExecutableMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0755 & ~mask & ~022);
}

}  // namespace

std::string ManifestPlatform(const names::Platform& platform) {
  std::string_view folder = platform.downloadFolder;
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

utils::Status downloadFile(transfer::Fetcher& fetcher, const std::string& URL,
                           const std::string& fileName, const std::string& folder,
                           const Expected& expected, const RenameFn& rename) {
  const names::Platform& platform = *expected.platform;
  // Without a key nothing could be checked: refuse before anything is fetched.
  if (expected.publicKeyPem.empty()) {
    return utils::Fail("no public key for checking published programs was built in");
  }
  const std::string dir = folder.empty() ? "." : folder;
  const std::string target = names::JoinPath(platform, dir, fileName);
  TempFile temp;
  if (auto s = temp.Create(names::JoinPath(platform, dir, "." + fileName + ".download-XXXXXX"));
      !s) {
    return s;
  }

  if (auto s = fetcher.Download(URL, temp.path()); !s) return s;
  if (auto s = SyncFile(temp.path()); !s) return s;

  auto sig = fetcher.Get(URL + ".sig", signature::kMaxSignatureFile + 1);
  if (!sig) return utils::Fail(utils::Wrapf("signature: ", sig.error()));
  auto sha = signature::FileSha256(temp.path());
  if (!sha) return utils::Fail(sha.error());
  signature::Manifest want{expected.version, ManifestPlatform(platform), fileName, *sha};
  if (auto s = signature::Check(*sig, expected.publicKeyPem, want); !s) return s;

  if (::chmod(temp.path().c_str(), ExecutableMode()) != 0) {
    return utils::Fail("chmod " + temp.path() + ": " + ErrnoText(errno));
  }
  int rc = rename ? rename(temp.path().c_str(), target.c_str())
                  : ::rename(temp.path().c_str(), target.c_str());
  if (rc != 0) {
    return utils::Fail("rename " + temp.path() + " " + target + ": " + ErrnoText(errno));
  }
  temp.Release();
  // Make the new directory entry durable too; a failure here changes nothing installed.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace fileManipulate
