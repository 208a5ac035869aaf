#include "agent/command/increment/increment.h"

#include <chrono>
#include <iostream>

#include "agent/command/increment/finished.h"
#include "base/utils/clock.h"
#include "base/utils/files.h"
#include "agent/utils/logs.h"
#include "agent/utils/redact.h"
#include "agent/variables/variables.h"

namespace increment {

void Run(const std::vector<repositories::ToolSetting>& settings, const Dependencies& deps) {
  for (const auto& connection : settings) {
    if (!connection.IsActive) continue;
    logToolProcessing(connection);
    (void)Process(connection, false, deps);
  }
}

void logToolProcessing(const repositories::ToolSetting& connection) {
  utils::MakeLog("Operation: " + variables::GMode + ", Name: " + connection.Name +
                     ", Tool: " + connection.Tool + " start processing...",
                 utils::LogLevel::Info);
}

ProcessResult Process(const repositories::ToolSetting& connection, bool retrieveFeedback,
                      const Dependencies& deps) {
  // The connection's secrets are known to the redactor from here until its last line is out.
  utils::SecretScope secrets;
  auto answer = deps.services.Hub().RetrieveConnectionParams(
      connection.ConnectionId, connection.AgentId, connection.TenantId);
  if (answer.Err) return handleConnectionError(answer.Err, answer.StatusCode, retrieveFeedback);

  const imports::Registry& registry =
      deps.registry != nullptr ? *deps.registry : imports::ToolsAvailables();
  const imports::ToolExecutor* executor =
      validateToolExecutor(registry, connection, retrieveFeedback);
  if (executor == nullptr) return ProcessResult{false, ""};
  for (const auto& key : executor->CredentialKeys()) {
    auto it = answer.Answer.Result.Settings.find(key);
    if (it != answer.Answer.Result.Settings.end()) utils::AddSecret(it->second);
  }

  ExecutionTimes times = setupExecutionTimes(answer.Answer);
  return executeToolProcess(connection, answer.Answer, *executor, times, retrieveFeedback, deps);
}

const imports::ToolExecutor* validateToolExecutor(const imports::Registry& registry,
                                                  const repositories::ToolSetting& connection,
                                                  bool retrieveFeedback) {
  const imports::ToolExecutor* executor =
      imports::FindExecutor(registry, connection.Tool, connection.Version);
  if (executor == nullptr) {
    utils::MakeLog("Tool or version not supported", utils::LogLevel::Error);
    if (!retrieveFeedback) std::cout << "Tool or version not supported\n" << std::flush;
  }
  return executor;
}

utils::Time calculateEndDate(const utils::Zone& location) {
  return utils::Time::FromTimePoint(utils::GlobalClock().Now(), location)
      .Add(-std::chrono::seconds(600));
}

ExecutionTimes setupExecutionTimes(const http::RetrieveConnectionParamsResponse& params) {
  ExecutionTimes times;
  times.startTime = params.Result.LastCollectDate;
  times.location = times.startTime.Location();
  times.endTime = calculateEndDate(times.location);
  return times;
}

utils::Result<std::string> createDefaultDirectory(const repositories::ToolSetting& connection) {
  std::string folder =
      variables::InBaseFolder("storage/" + connection.Tool + "/" + connection.Version + "/" +
                              std::to_string(connection.Id));
  // Owner-only: the run keeps what the product answered here.
  if (auto s = utils::MkdirAll(folder, 0700); !s) return utils::Fail(s.error());
  return folder;
}

ProcessResult executeToolProcess(const repositories::ToolSetting& connection,
                                 const http::RetrieveConnectionParamsResponse& params,
                                 const imports::ToolExecutor& executor, const ExecutionTimes& times,
                                 bool retrieveFeedback, const Dependencies& deps) {
  const std::string startText = times.startTime.Format(kWindowTextLayout);
  const std::string endText = times.endTime.Format(kWindowTextLayout);

  // Everything logged from here on belongs to this connection's report.
  utils::ClearLogStack();
  variables::StartTimeExecution = startText;

  auto folder = createDefaultDirectory(connection);
  if (!folder) return handleError(folder.error(), retrieveFeedback);

  imports::SendDataToServer sendDataToServer = MakeTryComplete(
      CompletionTarget{*folder, connection, startText, endText}, deps.services);

  auto executed = executor.Execute(
      connection, params, times.startTime.Format(utils::kLayoutRFC3339),
      times.endTime.Format(utils::kLayoutRFC3339), times.location, sendDataToServer);
  variables::EndTimeExecution = endText;
  utils::Error err = utils::ErrorOf(executed);
  HandleFinished(connection, variables::GMode, err, startText, retrieveFeedback,
                          deps.services);
  if (!err) return ProcessResult{true, ""};
  handleRemoveDir(*folder, connection.Tool);
  return handleError(err, retrieveFeedback);
}

ProcessResult handleConnectionError(const utils::Error& err, int status, bool retrieveFeedback) {
  if (status != 401 && status != 403) utils::MakeLog(err.Text(), utils::LogLevel::Error);
  return handleError(err, retrieveFeedback);
}

ProcessResult handleError(const utils::Error& err, bool retrieveFeedback) {
  if (retrieveFeedback) return ProcessResult{false, utils::Redact(err.Text())};
  std::cout << utils::Redact(err.Text()) << "\n" << std::flush;
  return ProcessResult{false, ""};
}

}  // namespace increment
