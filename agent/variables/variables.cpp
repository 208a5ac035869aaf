#include "agent/variables/variables.h"

#include <filesystem>

namespace variables {

std::string CURRENT_VERSION;
std::string GMode = "none";
std::string GPATH;
bool GDebug = false;
bool GVersion = false;
std::string GUrl;
std::string HubUrl;
bool IsHubActive = false;
std::string StartTimeExecution;
std::string EndTimeExecution;
std::string SigningSecret;
std::vector<Log> LogStack;
std::mutex LogMutex;
std::shared_ptr<Feedback> LoadingFeedback;

bool HasSigningSecret() { return !SigningSecret.empty(); }

std::string BaseFolder() { return GPATH; }

std::string InBaseFolder(const std::string& relative) {
  if (GPATH.empty()) return std::filesystem::path(relative).lexically_normal().string();
  return (std::filesystem::path(GPATH) / relative).lexically_normal().string();
}

std::string DebugCopyFolder(const std::string& dst) {
  if (GPATH.empty()) return dst;
  return (std::filesystem::path(GPATH) / dst / "debug").lexically_normal().string();
}

}  // namespace variables
