// The run log: the run's message list for the hub (variables::LogStack) and the daily log
// files in "storage/logs" of the base folder.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Records `message` at `logType` ("info", "warning", "error" or "debug"): in LogStack (not
// for "debug"), on the menu's spinner (info and warning as its text, error as its failure
// line), and as the line "[<local time>] local.<LEVEL>: <message>" appended to the day's file
// of the level. An unknown level, or a file that cannot be opened, is a fatal stop.
void MakeLog(std::string_view message, std::string_view logType);

// Records `message` in LogStack only, once per message and severity ("warning" or "error").
// Safe from parallel tasks.
void AddLog(std::string_view message, std::string_view logType);

// Deletes today's file of the level ("info", "warning", "error" or "debug"). A file that does
// not exist is not a failure; any other failure is a fatal stop.
void RemoveLog(std::string_view logType);

// Empties LogStack and what AddLog remembers of it. The run pipeline calls it when a
// connection's run starts.
void ClearLogStack();

// The day's log file of a level for a local date ("2024-03-05"): "<base>/storage/logs/
// log_<level>_<date>.txt". Empty for an unknown level.
std::string LogFilePath(std::string_view logType, std::string_view date);

// Writes "<local time as YYYY/MM/DD hh:mm:ss> <message>" as one line on standard error and ends
// the program with status 1, at once.
[[noreturn]] void FatalStop(std::string_view message);

}  // namespace utils
