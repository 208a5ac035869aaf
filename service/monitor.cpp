#include "service/monitor.h"

#include <ini.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "platform/names/names.h"

namespace service {

Platform platform;
std::string myAppPath;
std::string agentPath;
int64_t minutes = 0;
std::shared_ptr<svc::Logger> elog;
std::mutex muStartImport;

namespace {

const std::string kName(kServiceName);

int OnIniValue(void* user, const char* section, const char* name, const char* value) {
  if (std::strcmp(section, "GLOBAL") == 0 && std::strcmp(name, "TIME_TO_PULLING") == 0) {
    *static_cast<std::optional<std::string>*>(user) = value;
  }
  return 1;
}

// The whole file, or the error of opening or reading it.
utils::Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return utils::Fail("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return utils::Fail("read " + path + ": " + std::strerror(err));
  return data;
}

// Reads TIME_TO_PULLING from section GLOBAL of the settings file; nullopt when absent.
utils::Result<std::optional<std::string>> ReadInterval(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return utils::Fail(data.error());
  std::optional<std::string> value;
  int rc = ini_parse_string(data->c_str(), OnIniValue, &value);
  if (rc > 0) return utils::Fail(path + ": syntax error on line " + std::to_string(rc));
  if (rc != 0) return utils::Fail(path + ": cannot be parsed");
  return value;
}

void RunUpdater() {
  std::lock_guard<std::mutex> lock(muStartImport);
  errorHandler("Executing increment operation...");
  utils::Result<std::string> out =
      platform.run ? platform.run(agentPath, {"--path=" + myAppPath})
                   : utils::Result<std::string>(utils::Fail("no program runner"));
  if (!out) {
    errorHandler("Error trying to execute command to update: " + out.error().Text());
  } else {
    errorHandler("Result: " + *out);
  }
}

}  // namespace

int64_t ParseMinutes(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return 0;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const int d = text[i] - '0';
    if (negative) {
      if (v < (kMin + d) / 10) return kMin;
      v = v * 10 - d;
    } else {
      if (v > (kMax - d) / 10) return kMax;
      v = v * 10 + d;
    }
  }
  return v;
}

int64_t ClampMinutes(int64_t value) {
  if (value <= kMinMinutes) return kMinMinutes;
  if (value >= kMaxMinutes) return kMaxMinutes;
  return value;
}

void errorHandler(const std::string& message) {
  if (elog) (void)elog->Error(1, message);
}

utils::Status setup() {
  if (platform.manager == nullptr) return utils::Fail("no service manager");
  auto isService = platform.manager->IsService();
  if (!isService) return utils::Fail(isService.error());
  if (*isService) {
    auto log = platform.manager->OpenEventLog(kName);
    if (!log) return utils::Fail(log.error());
    elog = std::move(*log);
  } else {
    elog = std::make_shared<svc::ConsoleLogger>(kName, platform.out);
  }

  const names::Platform& names = names::Current();
  myAppPath = platform.installFolder;
  agentPath = names::JoinPath(names, myAppPath, platform.updaterName);
  const std::string settings = names::JoinPath(names, myAppPath, config);

  std::error_code ec;
  if (!std::filesystem::exists(settings, ec) && !ec) {
    const std::string line = "setting file not found in the path:  " + settings + "\n";
    std::fwrite(line.data(), 1, line.size(), platform.out);
    std::fflush(platform.out);
    errorHandler("setting file not found in the path: " + settings);
    return {};
  }
  auto value = ReadInterval(settings);
  if (!value) {
    errorHandler("Error opening setting file: " + value.error().Text());
    return {};
  }
  minutes = *value ? ParseMinutes(**value) : 0;
  return {};
}

void runService() {
  agentService handler;
  auto st = platform.manager != nullptr ? platform.manager->Run(kName, handler)
                                        : utils::Status(utils::Fail("no service manager"));
  if (!st) errorHandler("Service failed: " + st.error().Text());
}

svc::ExitCode agentService::Execute(const std::vector<std::string>& /*args*/,
                                    svc::Requests& requests, svc::Statuses& statuses) {
  statuses.Push(svc::Status{svc::State::StartPending});
  statuses.Push(svc::Status{svc::State::Running, svc::kAcceptStop | svc::kAcceptShutdown});

  minutes = ClampMinutes(minutes);
  std::chrono::nanoseconds period = std::chrono::minutes(minutes);
  if (platform.periodOverride.count() > 0) period = platform.periodOverride;

  // Ticks that fall due while the updater runs merge into this one flag.
  std::atomic<bool> tick{false};
  std::unique_ptr<Ticker> ticker = platform.newTicker ? platform.newTicker() : NewSteadyTicker();
  ticker->Start(period, [&] {
    tick.store(true);
    requests.Wake();
  });

  for (;;) {
    // A waiting request is taken before a waiting tick, so a stop beats a due run.
    auto request = requests.PopOr([&] { return tick.load(); });
    if (request) {
      if (request->cmd == svc::Cmd::Stop || request->cmd == svc::Cmd::Shutdown) break;
      continue;
    }
    // The dispatcher closed the queue: nothing will ask for a stop any more.
    if (!tick.exchange(false)) break;
    RunUpdater();
  }

  statuses.Push(svc::Status{svc::State::StopPending});
  errorHandler("Service is stopping");
  ticker->Stop();
  return {};
}

}  // namespace service
