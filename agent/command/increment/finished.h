// The close of every run that reached its importer: the outcome is recorded locally, printed in
// increment mode, and reported to the hub with the run's messages.
#pragma once

#include <string>

#include "agent/command/increment/completion.h"
#include "agent/repositories/tool_settings.h"
#include "base/error/error.h"

namespace increment {

// `err` is the run's error (nil on success); `startTime` the window's start text. On success
// the connection's last_updated becomes `startTime` and today's info log file is deleted (a
// file that cannot be deleted is a fatal stop). The run's messages then go to the hub with
// status 1 (success) or 2; a report the hub does not take becomes a warning in the log files.
void HandleFinished(const repositories::ToolSetting& connection, const std::string& operation,
                    const utils::Error& err, const std::string& startTime, bool retrieveFeedback,
                    const RunServices& services = {});

}  // namespace increment
