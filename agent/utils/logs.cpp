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
#include "agent/utils/redact.h"
#include "base/utils/timefmt.h"
#include "agent/variables/variables.h"

namespace utils {
namespace {

struct LogConfig {
  std::string_view startFileName;
  std::string_view rowName;
};

const LogConfig& ConfigOf(LogLevel level) {
  static const LogConfig kInfo{"log_info_", "INFO"};
  static const LogConfig kWarning{"log_warning_", "WARNING"};
  static const LogConfig kError{"log_error_", "ERROR"};
  static const LogConfig kDebug{"log_debug_", "DEBUG"};
  switch (level) {
    case LogLevel::Info: return kInfo;
    case LogLevel::Warning: return kWarning;
    case LogLevel::Error: return kError;
    case LogLevel::Debug: break;
  }
  return kDebug;
}

int SeverityOf(LogLevel level) {
  const auto& logs = BackendLogs();
  auto it = logs.find(LevelName(level));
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

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Debug: break;
  }
  return "debug";
}

std::string LogFilePath(LogLevel level, std::string_view date) {
  return LogDir() + "/" + std::string(ConfigOf(level).startFileName) + std::string(date) + ".txt";
}

void MakeLog(std::string_view text, LogLevel level) {
  const LogConfig* config = &ConfigOf(level);
  const std::string redacted = Redact(text);
  const std::string_view message = redacted;

  std::lock_guard<std::mutex> lock(variables::LogMutex);
  if (level != LogLevel::Debug) {
    Append(SeverityOf(level), message);
    if (auto feedback = variables::LoadingFeedback) {
      if (level == LogLevel::Error) {
        feedback->Fail(std::string(message));
      } else {
        feedback->SetText(std::string(message));
      }
    }
  }

  // A folder that cannot be made shows up as the open failure below.
  (void)MkdirAll(LogDir(), 0777);
  Time now = Now();
  std::string path = LogFilePath(level, now.Format(kLayoutDateOnly));
  // Owner-only: the lines quote product answers.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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

void AddLog(std::string_view text, LogLevel level) {
  const std::string message = Redact(text);
  int severity = SeverityOf(level);
  std::lock_guard<std::mutex> lock(variables::LogMutex);
  SyncSeen();
  if (seen.contains(SeenKey(severity, message))) return;
  Append(severity, message);
}

void RemoveLog(LogLevel level) {
  (void)MkdirAll(LogDir(), 0777);
  std::string path = LogFilePath(level, Now().Format(kLayoutDateOnly));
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
  std::string line = Now().Format("2006/01/02 15:04:05") + " " + Redact(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::cout.flush();
  std::fflush(stdout);
  std::cerr.flush();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace utils
