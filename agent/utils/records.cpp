#include "agent/utils/records.h"

namespace utils {

const std::map<std::string, int, std::less<>>& BackendLogs() {
  static const std::map<std::string, int, std::less<>> kLogs = {
      {"info", BACKEND_LOG_INFO},
      {"warning", BACKEND_LOG_WARNING},
      {"error", BACKEND_LOG_ERROR},
  };
  return kLogs;
}

std::string CutMessage(std::string_view message, std::size_t cut_from, std::size_t keep) {
  if (message.size() < cut_from) return std::string(message);
  std::string out(message.substr(0, keep));
  out += "...";
  return out;
}

std::string AssetsJson(const std::vector<JobSessionAsset>& assets) { return json::Marshal(assets); }

std::string LogsJson(const std::vector<JobSessionLog>& logs) { return json::Marshal(logs); }

}  // namespace utils
