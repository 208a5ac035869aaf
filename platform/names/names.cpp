#include "platform/names/names.h"

#include <cctype>
#include <vector>

namespace names {

const Platform kLinux{
    .agent = "kestrum",
    .updater = "refresco",
    .monitor = "vigilor",
    .downloadFolder = "/Linux/X64/",
    .workingFolder = "./",
    .programFiles = "/opt",
    .installFolderName = "Palvera",
    .separator = '/',
};

const Platform kWindows{
    .agent = "kestrum.exe",
    .updater = "refresco.exe",
    .monitor = "vigilor.exe",
    .downloadFolder = "/Windows/X64/",
    .workingFolder = ".\\",
    .programFiles = "C:\\Program Files (x86)",
    .installFolderName = "Palvera",
    .separator = '\\',
};

const Platform& Current() {
#ifdef _WIN32
  return kWindows;
#else
  return kLinux;
#endif
}

namespace {

bool IsSeparator(const Platform& platform, char c) {
  return c == platform.separator || (platform.separator == '\\' && c == '/');
}

}  // namespace

std::string CleanPath(const Platform& platform, std::string_view path) {
  std::string volume;
  if (platform.separator == '\\' && path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0]))) {
    volume = std::string(path.substr(0, 2));
    path.remove_prefix(2);
  }
  const bool rooted = !path.empty() && IsSeparator(platform, path[0]);

  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(platform, path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !IsSeparator(platform, path[i])) ++i;
    std::string_view element = path.substr(start, i - start);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(element);
  }

  std::string out = volume;
  if (rooted) out += platform.separator;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += platform.separator;
    out += parts[k];
  }
  if (out.size() == volume.size()) out += '.';
  return out;
}

std::string JoinPath(const Platform& platform, std::string_view folder, std::string_view name) {
  if (folder.empty() && name.empty()) return "";
  std::string joined(folder);
  if (!folder.empty() && !name.empty()) joined += platform.separator;
  joined += name;
  return CleanPath(platform, joined);
}

std::string InstallFolder(const Platform& platform) {
  return JoinPath(platform, platform.programFiles, platform.installFolderName);
}

std::string AgentInWorkingFolder(const Platform& platform) {
  return std::string(platform.workingFolder) + std::string(platform.agent);
}

std::string PublishedAgentPath(const Platform& platform) {
  return std::string(platform.downloadFolder) + std::string(platform.agent);
}

}  // namespace names
