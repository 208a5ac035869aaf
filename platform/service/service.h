// The service manager and the event log, behind one interface.
//
// A service's handler runs under the platform's dispatcher: it receives change requests (stop,
// shutdown, ...) on one queue and reports its states on another, and returns when the service
// has stopped. Its messages go to a Logger: the platform's event log when it runs as a service,
// the console logger when it was started from a console.
//
// Two implementations: Linux (systemd's notify protocol, SIGTERM/SIGINT, syslog), built and
// tested here, and Windows (service control dispatcher, event log), kept in files of their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace svc {

// Requests that the service manager sends to a running service. The values are the Windows
// control codes.
enum class Cmd : std::uint32_t {
  Stop = 1,
  Pause = 2,
  Continue = 3,
  Interrogate = 4,
  Shutdown = 5,
  ParamChange = 6,
};

// States a service reports. The values are the Windows service states.
enum class State : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Which requests a running service accepts (a bit set of Windows' SERVICE_ACCEPT_* values).
using Accepted = std::uint32_t;
inline constexpr Accepted kAcceptStop = 0x1;
inline constexpr Accepted kAcceptPauseAndContinue = 0x2;
inline constexpr Accepted kAcceptShutdown = 0x4;

struct Status {
  State state = State::Stopped;
  Accepted accepts = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;  // milliseconds
};

struct ChangeRequest {
  Cmd cmd = Cmd::Interrogate;
  Status currentStatus;  // the state last reported when the request arrived
};

// An unbounded first-in first-out queue between threads. Push never blocks, so a platform's
// control handler that must answer at once can always hand a request on.
template <typename T>
class Queue {
 public:
  // Appends `value`; false (and nothing appended) once the queue is closed.
  bool Push(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
    return true;
  }

  // The next item, waiting for one; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  // The next item if there is one, without waiting.
  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    return TakeLocked();
  }

  // Waits until an item is there or `ready()` holds, whichever comes first; an item wins when
  // both do. Returns the item, or nullopt when `ready()` held or the queue is closed and empty.
  // Whatever makes `ready()` true must call Wake() afterwards.
  std::optional<T> PopOr(const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ready(); });
    return TakeLocked();
  }

  // Makes waiting PopOr calls look at their condition again.
  void Wake() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }

  // No more pushes; waiters return once the items are taken.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

using Requests = Queue<ChangeRequest>;
using Statuses = Queue<Status>;

struct ExitCode {
  bool serviceSpecific = false;
  std::uint32_t code = 0;
};

// A service's handler. Execute runs on a thread of its own; it reports its states on
// `statuses` and returns when the service has stopped. The dispatcher reports the state
// stopped after it returns.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual ExitCode Execute(const std::vector<std::string>& args, Requests& requests,
                           Statuses& statuses) = 0;
};

// Where a service's messages go.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual utils::Status Error(std::uint32_t eventId, const std::string& message) = 0;
};

// Writes each message as one line on `out`: "<name>.error(<event id>): <message>".
class ConsoleLogger final : public Logger {
 public:
  explicit ConsoleLogger(std::string name, std::FILE* out = stdout)
      : name_(std::move(name)), out_(out) {}
  utils::Status Error(std::uint32_t eventId, const std::string& message) override;

 private:
  std::string name_;
  std::FILE* out_;
  std::mutex mu_;
};

// The platform's service manager and event log.
class Manager {
 public:
  virtual ~Manager() = default;

  // Whether this process was started by the service manager. An error when that cannot be told.
  virtual utils::Result<bool> IsService() = 0;

  // The event log under `source`.
  virtual utils::Result<std::unique_ptr<Logger>> OpenEventLog(const std::string& source) = 0;

  // Runs `handler` as the service `name` and returns once it has stopped. Fails at once when
  // the process was not started by the service manager.
  virtual utils::Status Run(const std::string& name, Handler& handler) = 0;
};

// The service manager of the platform this program was built for.
std::unique_ptr<Manager> NewManager();

}  // namespace svc
