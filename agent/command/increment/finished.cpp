#include "agent/command/increment/finished.h"

#include <iostream>
#include <mutex>
#include <vector>

#include "agent/utils/logs.h"
#include "agent/utils/records.h"
#include "agent/variables/variables.h"

namespace increment {

void HandleFinished(const repositories::ToolSetting& connection, const std::string& operation,
                    const utils::Error& err, const std::string& startTime, bool retrieveFeedback,
                    const RunServices& services) {
  const std::string who =
      "Operation: " + operation + ", Name: " + connection.Name + ", Tool: " + connection.Tool;
  int status;
  if (err) {
    if (!retrieveFeedback) {
      std::cout << who << " was not processed correctly, see logs for more information\n"
                << std::flush;
    }
    utils::MakeLog(who + ", Error: " + err.Text(), utils::LogLevel::Error);
    status = utils::STATUS_ERROR;
  } else {
    (void)repositories::LastUpdatedChange(connection.Id, startTime);
    const std::string line = who + " was processed successfully";
    if (!retrieveFeedback) std::cout << line << "\n" << std::flush;
    utils::MakeLog(line, utils::LogLevel::Info);
    utils::RemoveLog(utils::LogLevel::Info);
    status = utils::STATUS_SUCCESS;
  }

  std::vector<variables::Log> messages;
  {
    std::lock_guard<std::mutex> lock(variables::LogMutex);
    messages = variables::LogStack;
  }
  auto sent = services.Hub().SendLogs(connection.ConnectionId, connection.AgentId,
                                      connection.TenantId, messages, status);
  if (!sent) utils::MakeLog(sent.error().Text(), utils::LogLevel::Warning);
}

}  // namespace increment
