#include "base/utils/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/utils/timefmt.h"
#include "base/utils/fd.h"

namespace utils {
namespace {

using Fd = utils::UniqueFd;

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out += b;
  return out;
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string reason = std::strerror(errno_value);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] + 32);
  return Error(std::string(op) + " " + std::string(path) + ": " + reason);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  mode &= ~kNeverWritableByOthers;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Parents first, then this folder.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = MkdirAll(trimmed.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Someone else made it meanwhile.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", trimmed, err));
  }
  return {};
}

Status MakeOwnerOnly(const std::string& path, bool create) {
  constexpr mode_t kOwnerOnly = 0600;
  if (create) {
    // O_EXCL: only a file made here is set to 0600; one that is there already is narrowed below.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly));
    if (fd.valid()) {
      // The umask may have taken bits that the owner needs.
      if (::fchmod(fd.get(), kOwnerOnly) != 0) return Fail(PathError("chmod", path, errno));
      return {};
    }
    if (errno != EEXIST) return Fail(PathError("open", path, errno));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !create) return {};
    return Fail(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return {};
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~kOwnerOnly) == 0) return {};
  if (::chmod(path.c_str(), mode & kOwnerOnly) != 0) return Fail(PathError("chmod", path, errno));
  return {};
}

std::string UniqueFileName(std::string_view name) {
  return std::string(name) + "_" + Now().Format("2006-01-02_15-04-05") + "_";
}

std::string GetFilePath(std::string_view folder, std::string_view name) {
  std::string file = std::string(name) + ".db";
  if (folder.empty()) return std::filesystem::path(file).lexically_normal().string();
  std::string joined = (std::filesystem::path(folder) / file).lexically_normal().string();
  return joined;
}

Status CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(PathError("open", src, errno));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                mode & ~kNeverWritableByOthers));
  if (out.get() < 0) return Fail(PathError("open", dst, errno));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", src, errno));
    }
    if (n == 0) break;
    const char* p = buf.data();
    while (n > 0) {
      ssize_t w = ::write(out.get(), p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", dst, errno));
      }
      p += w;
      n -= w;
    }
  }
  if (out.Close() != 0) return Fail(PathError("close", dst, errno));
  return {};
}

Status CopyDir(const std::string& src, const std::string& dst, mode_t file_mode) {
  const std::string& target = dst;
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return Fail(PathError("stat", src, errno));
  auto made = MkdirAll(target, st.st_mode & 07777);
  if (!made) return made;

  DIR* dir = ::opendir(src.c_str());
  if (dir == nullptr) return Fail(PathError("open", src, errno));
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat es;
      is_dir = ::lstat(Join(src, name).c_str(), &es) == 0 && S_ISDIR(es.st_mode);
    }
    entries.emplace_back(std::move(name), is_dir);
  }
  int read_err = errno;
  ::closedir(dir);
  if (read_err != 0) return Fail(PathError("readdirent", src, read_err));
  std::sort(entries.begin(), entries.end());

  for (const auto& [name, is_dir] : entries) {
    if (is_dir) continue;
    auto copied = CopyFile(Join(src, name), Join(target, name), file_mode);
    if (!copied) return copied;
  }
  return {};
}

Result<std::string> PressEnterToExit(std::istream& in, std::ostream& out) {
  out << "Press enter to exit..." << std::endl;
  std::string line;
  std::getline(in, line);
  bool complete = !in.eof() && !in.fail();
  if (complete) line.push_back('\n');
  if (!complete) {
    if (in.bad()) return Fail("read error");
    in.clear();
    return Fail("EOF");
  }
  return line;
}

}  // namespace utils
