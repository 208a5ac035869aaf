// The run log: the run's message list for the hub (variables::LogStack) and the daily log
// files in "storage/logs" of the base folder.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// The levels of the run log. The text form ("info", "warning", "error", "debug") names the
// daily files and BackendLogs' severities.
enum class LogLevel { Info, Warning, Error, Debug };

// "info", "warning", "error" or "debug".
std::string_view LevelName(LogLevel level);

// Every message goes through the run's redactor (agent/utils/redact.h) before it is kept or
// written anywhere.
//
// Records `message` at `level`: in LogStack (not for Debug), on the menu's spinner (info and
// warning as its text, error as its failure line), and as the line
// "[<local time>] local.<LEVEL>: <message>" appended to the day's file of the level (created
// owner-only: the lines may quote product answers). A file that cannot be opened is a fatal stop.
void MakeLog(std::string_view message, LogLevel level);

// Records `message` in LogStack only, once per message and severity. Safe from parallel tasks.
// Debug has no severity for the hub and is recorded with 0, as before.
void AddLog(std::string_view message, LogLevel level);

// Deletes today's file of the level. A file that does not exist is not a failure; any other
// failure is a fatal stop.
void RemoveLog(LogLevel level);

// Empties LogStack and what AddLog remembers of it. The run pipeline calls it when a
// connection's run starts.
void ClearLogStack();

// The day's log file of a level for a local date ("2024-03-05"): "<base>/storage/logs/
// log_<level>_<date>.txt".
std::string LogFilePath(LogLevel level, std::string_view date);

// Writes "<local time as YYYY/MM/DD hh:mm:ss> <message>" as one line on standard error and ends
// the program with status 1, at once.
[[noreturn]] void FatalStop(std::string_view message);

}  // namespace utils
