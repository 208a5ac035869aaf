#include "agent/setup/setting.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>

#include "base/utils/files.h"
#include "agent/variables/variables.h"

namespace setup {
namespace {

utils::Result<std::string> ReadWholeFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return utils::Fail("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buffer[8192];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, n);
  if (std::ferror(file.get())) return utils::Fail("read " + path + ": " + std::strerror(errno));
  return content;
}

int OnValue(void* user, const char* section, const char* name, const char* value) {
  auto* s = static_cast<Settings*>(user);
  std::string_view sec(section), key(name);
  if (sec == "GLOBAL" && key == "URL") s->GlobalUrl = value;
  if (sec == "HUB" && key == "URL") s->HubUrl = value;
  if (sec == "HUB" && key == "ACTIVE") s->HubActive = IsActiveValue(value);
  return 1;
}

}  // namespace

bool IsActiveValue(std::string_view value) {
  static constexpr std::string_view kTrue[] = {"1",   "t",   "T", "true", "TRUE", "True", "YES",
                                               "yes", "Yes", "y", "ON",   "on",   "On"};
  for (std::string_view t : kTrue) {
    if (value == t) return true;
  }
  return false;
}

bool SettingFileMissing(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return status.type() == std::filesystem::file_type::not_found;
}

utils::Result<Settings> LoadSettings(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) return utils::Fail(content.error());
  if (content->find('\0') != std::string::npos) {
    return utils::Fail(path + ": not a text file");
  }
  // The reader cuts longer lines without telling, which would leave a hub address cut short.
  constexpr size_t kMaxLine = INI_MAX_LINE - 3;
  size_t line_number = 1;
  for (size_t start = 0; start < content->size(); ++line_number) {
    size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    size_t length = end - start;
    if (length > 0 && (*content)[end - 1] == '\r') --length;
    if (length > kMaxLine) {
      return utils::Fail(path + ": line " + std::to_string(line_number) + " is longer than " +
                         std::to_string(kMaxLine) + " bytes");
    }
    start = end + 1;
  }
  Settings settings;
  int rc = ini_parse_string(content->c_str(), &OnValue, &settings);
  if (rc < 0) return utils::Fail("out of memory while reading " + path);
  if (rc > 0) return utils::Fail(path + ": invalid line " + std::to_string(rc));
  return settings;
}

void Setting(std::istream& in, std::ostream& out) {
  const std::string path = variables::InBaseFolder(std::string(kConfigFile));
  if (SettingFileMissing(path)) {
    out << "setting file not found in the path:  " << path << "\n";
    (void)utils::PressEnterToExit(in, out);
    std::exit(1);
  }
  auto settings = LoadSettings(path);
  if (!settings) {
    out << "Error opening setting file: " << settings.error().Text() << "\n";
    (void)utils::PressEnterToExit(in, out);
    std::exit(1);
  }
  variables::GUrl = settings->GlobalUrl;
  variables::HubUrl = settings->HubUrl;
  variables::IsHubActive = settings->HubActive;
}

}  // namespace setup
