#include <string>

#include "platform/service/service.h"

namespace svc {

utils::Status ConsoleLogger::Error(std::uint32_t eventId, const std::string& message) {
  std::string line = name_ + ".error(" + std::to_string(eventId) + "): " + message + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0) {
    return utils::Fail("console logger: write failed");
  }
  return {};
}

}  // namespace svc
