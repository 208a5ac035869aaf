#include "agent/utils/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/utils/files.h"
#include "agent/utils/records.h"
#include "base/utils/timefmt.h"
#include "agent/variables/variables.h"

namespace utils {
namespace {

struct LogConfig {
  std::string_view startFileName;
  std::string_view rowName;
};

const std::map<std::string_view, LogConfig>& LogConfigs() {
  static const std::map<std::string_view, LogConfig> kConfigs = {
      {"info", {"log_info_", "INFO"}},
      {"warning", {"log_warning_", "WARNING"}},
      {"error", {"log_error_", "ERROR"}},
      {"debug", {"log_debug_", "DEBUG"}},
  };
  return kConfigs;
}

const LogConfig* FindConfig(std::string_view logType) {
  auto it = LogConfigs().find(logType);
  return it == LogConfigs().end() ? nullptr : &it->second;
}

int SeverityOf(std::string_view logType) {
  const auto& logs = BackendLogs();
  auto it = logs.find(logType);
  return it == logs.end() ? 0 : it->second;
}

// What AddLog has seen of LogStack: one key per (severity, message) of its first `covered`
// entries. Guarded by variables::LogMutex.
std::unordered_set<std::string> seen;
size_t covered = 0;

std::string SeenKey(int severity, std::string_view message) {
  std::string key = std::to_string(severity);
  key.push_back('\x1f');
  key += message;
  return key;
}

// Brings `seen` up to date with LogStack, also when the list was emptied or changed elsewhere.
void SyncSeen() {
  const auto& stack = variables::LogStack;
  if (stack.size() < covered) {
    seen.clear();
    covered = 0;
  }
  for (; covered < stack.size(); ++covered) {
    seen.insert(SeenKey(stack[covered].Severity, stack[covered].Message));
  }
}

void Append(int severity, std::string_view message) {
  SyncSeen();
  variables::LogStack.push_back(
      variables::Log{Now().Format(kLayoutDateTime), severity, std::string(message)});
  seen.insert(SeenKey(severity, message));
  covered = variables::LogStack.size();
}

std::string LogDir() { return variables::InBaseFolder("storage/logs"); }

}  // namespace

std::string LogFilePath(std::string_view logType, std::string_view date) {
  const LogConfig* config = FindConfig(logType);
  if (config == nullptr) return "";
  return LogDir() + "/" + std::string(config->startFileName) + std::string(date) + ".txt";
}

void MakeLog(std::string_view message, std::string_view logType) {
  const LogConfig* config = FindConfig(logType);
  if (config == nullptr) FatalStop("failed to get log config: " + std::string(logType));

  std::lock_guard<std::mutex> lock(variables::LogMutex);
  if (logType != "debug") {
    Append(SeverityOf(logType), message);
    if (auto feedback = variables::LoadingFeedback) {
      if (logType == "error") {
        feedback->Fail(std::string(message));
      } else {
        feedback->SetText(std::string(message));
      }
    }
  }

  // A folder that cannot be made shows up as the open failure below.
  (void)MkdirAll(LogDir(), 0777);
  Time now = Now();
  std::string path = LogFilePath(logType, now.Format(kLayoutDateOnly));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                  0644 & ~kNeverWritableByOthers);
  if (fd < 0) FatalStop("failed opening file: " + PathError("open", path, errno).Text());

  std::string line = "[" + Now().Format(kLayoutDateTime) + "] local." +
                     std::string(config->rowName) + ": " + std::string(message) + "\n";
  // One write per line, so that lines of several writers never mix.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

void AddLog(std::string_view message, std::string_view logType) {
  int severity = SeverityOf(logType);
  std::lock_guard<std::mutex> lock(variables::LogMutex);
  SyncSeen();
  if (seen.contains(SeenKey(severity, message))) return;
  Append(severity, message);
}

void RemoveLog(std::string_view logType) {
  if (FindConfig(logType) == nullptr) return;
  (void)MkdirAll(LogDir(), 0777);
  std::string path = LogFilePath(logType, Now().Format(kLayoutDateOnly));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    FatalStop("failed removing file: " + PathError("remove", path, errno).Text());
  }
}

void ClearLogStack() {
  std::lock_guard<std::mutex> lock(variables::LogMutex);
  variables::LogStack.clear();
  seen.clear();
  covered = 0;
}

void FatalStop(std::string_view message) {
  std::string line = Now().Format("2006/01/02 15:04:05") + " " + std::string(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::cout.flush();
  std::fflush(stdout);
  std::cerr.flush();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace utils
