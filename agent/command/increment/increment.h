// The increment run: each active connection once, through settings from the hub, the
// importer, the export-and-upload step and the outcome report.
#pragma once

#include <string>
#include <vector>

#include "agent/http/hub.h"
#include "agent/command/increment/completion.h"
#include "agent/imports/registry.h"
#include "agent/repositories/tool_settings.h"
#include "base/error/error.h"
#include "base/utils/timefmt.h"

namespace increment {

// What a run uses. Unset members mean the production ones: the tool registry
// (imports::ToolsAvailables()) and the services of RunServices.
struct Dependencies {
  const imports::Registry* registry = nullptr;
  RunServices services;
};

// The window of one run: from the hub's last_collect_date to ten minutes before now, in the
// zone of that date.
struct ExecutionTimes {
  utils::Time startTime;
  utils::Time endTime;
  utils::Zone location;
};

struct ProcessResult {
  bool ok = false;
  // The error text of a failed run when feedback was asked for; empty otherwise.
  std::string feedback;
};

// Runs every active connection of the list, in order; a failing connection never stops the pass.
void Run(const std::vector<repositories::ToolSetting>& settings, const Dependencies& deps = {});

// Runs one connection. With retrieveFeedback off, outcome and error texts are printed; on, they
// are handed back instead (the menu shows them).
ProcessResult Process(const repositories::ToolSetting& connection, bool retrieveFeedback,
                      const Dependencies& deps = {});

// The steps of a run.
void logToolProcessing(const repositories::ToolSetting& connection);
const imports::ToolExecutor* validateToolExecutor(const imports::Registry& registry,
                                                  const repositories::ToolSetting& connection,
                                                  bool retrieveFeedback);
ExecutionTimes setupExecutionTimes(const http::RetrieveConnectionParamsResponse& params);
utils::Time calculateEndDate(const utils::Zone& location);
// storage/<tool>/<version>/<id> under the base folder, created when missing.
utils::Result<std::string> createDefaultDirectory(const repositories::ToolSetting& connection);
ProcessResult executeToolProcess(const repositories::ToolSetting& connection,
                                 const http::RetrieveConnectionParamsResponse& params,
                                 const imports::ToolExecutor& executor, const ExecutionTimes& times,
                                 bool retrieveFeedback, const Dependencies& deps);

ProcessResult handleConnectionError(const utils::Error& err, int status, bool retrieveFeedback);
ProcessResult handleError(const utils::Error& err, bool retrieveFeedback);

// The window texts.
inline constexpr std::string_view kWindowTextLayout = "2006-01-02 15:04:05";

}  // namespace increment
