// Process-wide settings of the agent, written during start-up and read everywhere else.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/console/feedback.h"

namespace variables {

// One message of the current run, kept for the hub.
struct Log {
  std::string Date;  // local time, YYYY-MM-DD hh:mm:ss
  int Severity = 0;  // 1 info, 2 warning, 3 error
  std::string Message;
};

// What MakeLog needs of the console spinner that the menu started last.
using Feedback = console::Feedback;

extern std::string CURRENT_VERSION;
extern std::string GMode;
extern std::string GPATH;
extern bool GDebug;
extern bool GVersion;
extern std::string GUrl;
extern std::string HubUrl;
extern bool IsHubActive;
extern std::string StartTimeExecution;
extern std::string EndTimeExecution;

// The request-signing secret. Never printed, logged or put into an error's text.
extern std::string SigningSecret;
// Whether this build carries a signing secret; hub calls are refused without one.
bool HasSigningSecret();

// The run's message list. Every append goes through MakeLog/AddLog, which hold LogMutex;
// emptying and sending happen on the main task while no importer task runs.
extern std::vector<Log> LogStack;
extern std::mutex LogMutex;

// The spinner that the menu started last; unset in increment mode. Guarded by LogMutex.
extern std::shared_ptr<Feedback> LoadingFeedback;

// The base folder: GPATH when it is not empty, else the working folder (as "").
std::string BaseFolder();

// `relative` joined to the base folder (left relative when GPATH is empty).
std::string InBaseFolder(const std::string& relative);

// Where the option `debug` keeps a copy of a work folder: `dst` itself without a base folder,
// else "<base folder>/<dst>/debug".
std::string DebugCopyFolder(const std::string& dst);

}  // namespace variables
