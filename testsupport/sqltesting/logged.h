// Test helpers of the drivers: what they wrote to the agent's log.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/utils/logs.h"
#include "agent/variables/variables.h"

namespace driver::testing {

// The log's lines (level and message), emptied.
inline std::vector<std::pair<int, std::string>> TakeLogged() {
  std::vector<std::pair<int, std::string>> logged;
  {
    std::lock_guard lock(variables::LogMutex);
    for (const auto& l : variables::LogStack) logged.emplace_back(l.Severity, l.Message);
  }
  utils::ClearLogStack();
  return logged;
}

// The log's messages, emptied.
inline std::vector<std::string> TakeLoggedMessages() {
  std::vector<std::string> messages;
  for (auto& [level, message] : TakeLogged()) messages.push_back(std::move(message));
  return messages;
}

}  // namespace driver::testing
