// The monitor service: starts the updater every TIME_TO_PULLING minutes (15 to 120) and writes
// what it does, the updater's whole output included, to the event log.
//
// The entry point calls setup, then runService. What the service needs of the world outside
// (service manager, the program runner, the ticker, the install folder) comes in through
// `platform`, so tests hand in their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "platform/service/service.h"

namespace service {

// The service's name, also its event-log source and console logger's name.
inline constexpr std::string_view kServiceName = "Palvera Agent Monitor";
inline constexpr std::string_view config = "settings.ini";
inline constexpr int64_t kMinMinutes = 15;
inline constexpr int64_t kMaxMinutes = 120;

// Starts `program` with `args`, waits for it and returns its whole standard output; an error
// when it could not be started or ended with a status other than 0 ("exit status 1").
using Runner = std::function<utils::Result<std::string>(const std::string& program,
                                                        const std::vector<std::string>& args)>;

// Calls `onTick` every `period` from a thread of its own, the first time one full period after
// Start. Stop ends the calls; no call is made after it returns.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void Start(std::chrono::nanoseconds period, std::function<void()> onTick) = 0;
  virtual void Stop() = 0;
};

// A ticker on the steady clock.
std::unique_ptr<Ticker> NewSteadyTicker();

// What the service takes from outside itself.
struct Platform {
  svc::Manager* manager = nullptr;
  Runner run;
  std::function<std::unique_ptr<Ticker>()> newTicker = NewSteadyTicker;
  std::string installFolder;  // the install folder; fixed in the shipped program
  std::string updaterName;    // the updater's file name in the install folder
  // When not zero, the ticker's period in place of `minutes` (test builds only; the shipped
  // program leaves it zero).
  std::chrono::nanoseconds periodOverride{0};
  std::FILE* out = stdout;
};

// Process-wide values.
extern Platform platform;
extern std::string myAppPath;  // the install folder
extern std::string agentPath;  // the updater program in it
extern int64_t minutes;        // 0 until setup reads it; clamped by Execute
extern std::shared_ptr<svc::Logger> elog;
extern std::mutex muStartImport;  // held while the updater runs

// TIME_TO_PULLING's value as minutes: a signed decimal number with an optional sign; 0 for
// anything else (empty included); beyond the 64-bit range, the largest or smallest value.
int64_t ParseMinutes(std::string_view text);

// `value` clamped to 15..120.
int64_t ClampMinutes(int64_t value);

// Chooses the logger, sets the paths and reads the interval. An error only when the platform
// cannot tell whether this is a service or its event log cannot be opened: the program then
// ends with a non-zero status.
utils::Status setup();

// Runs the service under the platform's dispatcher and returns once it has stopped; when the
// dispatcher fails, logs "Service failed: " and the error.
void runService();

// Writes `message` through the logger as an error with event id 1; write failures are ignored.
void errorHandler(const std::string& message);

struct agentService final : svc::Handler {
  svc::ExitCode Execute(const std::vector<std::string>& args, svc::Requests& requests,
                        svc::Statuses& statuses) override;
};

}  // namespace service
