#include "update/versionControl/versionControl.h"

namespace versionControl {

std::string FirstLine(std::string_view body) {
  std::size_t end = body.find('\n');
  std::size_t used = end == std::string_view::npos ? body.size() : end + 1;
  if (used > kMaxVersionLine) return "";
  std::string_view line = body.substr(0, end == std::string_view::npos ? body.size() : end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

utils::Result<std::string> getCurrentVersion(const AgentCall& callImportAgent) {
  auto out = callImportAgent("--version");
  if (!out) return utils::Fail(out.error());
  static constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::string_view text = *out;
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::string();
  std::size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

utils::Result<std::string> getLatestVersion(transfer::Fetcher& fetcher,
                                            const std::string& rootURL) {
  const std::string_view prefix = "failed to get latest version: ";
  if (rootURL.empty()) {
    return utils::Fail(std::string(prefix) +
                       "no download area was set when this program was built");
  }
  if (rootURL.rfind("https://", 0) != 0) {
    return utils::Fail(std::string(prefix) + "the download area's address is not an https URL");
  }
  // One byte more than a line may hold tells a line that does not fit from one that does.
  auto body = fetcher.Get(rootURL + std::string(versionFile), kMaxVersionLine + 1);
  if (!body) return utils::Fail(utils::Wrapf(prefix, body.error()));
  return FirstLine(*body);
}

}  // namespace versionControl
