#include "agent/IdleState/IdleState.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "platform/console/terminal.h"

namespace IdleState {
namespace {

void EndProgram() {
  console::RestoreTerminal();
  std::cout.flush();
  std::fflush(stdout);
  std::fputs((std::string(kIdleNotice) + "\n").c_str(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

Watchdog::Watchdog(ExitHook onIdle)
    : onIdle_(onIdle ? std::move(onIdle) : ExitHook(EndProgram)),
      random_(static_cast<unsigned>(std::random_device{}())) {}

void Watchdog::Refresh() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return activity_ < kActivityCapacity; });
  ++activity_;
  changed_.notify_all();
}

void Watchdog::PutFlag(bool suspend) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return !suspend_.has_value(); });
  suspend_ = suspend;
  changed_.notify_all();
}

void Watchdog::Stop() { PutFlag(true); }
void Watchdog::Resume() { PutFlag(false); }

void Watchdog::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_ = true;
  changed_.notify_all();
}

void Watchdog::Run(std::chrono::nanoseconds idleTimeout) {
  using Clock = std::chrono::steady_clock;
  enum Ready { kTimer, kFlag, kActivity };

  std::unique_lock<std::mutex> lock(mu_);
  bool suspended = false;
  // The timer: armed until a suspension stops it. Stopping it drops its deadline, so a
  // firing that was due when it stopped never happens.
  std::optional<Clock::time_point> deadline = Clock::now() + idleTimeout;

  for (;;) {
    std::vector<Ready> ready;
    auto collect = [&] {
      ready.clear();
      if (deadline && Clock::now() >= *deadline) ready.push_back(kTimer);
      if (suspend_) ready.push_back(kFlag);
      if (activity_ > 0) ready.push_back(kActivity);
      return !ready.empty() || shutdown_;
    };
    if (deadline) {
      while (!collect()) changed_.wait_until(lock, *deadline);
    } else {
      changed_.wait(lock, collect);
    }
    if (shutdown_) {
      shutdown_ = false;
      return;
    }
    // Several ready at once: one of them, at random.
    Ready pick = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(random_)];
    switch (pick) {
      case kTimer:
        lock.unlock();
        onIdle_();
        return;
      case kFlag:
        suspended = *suspend_;
        suspend_.reset();
        deadline = suspended ? std::nullopt : std::optional(Clock::now() + idleTimeout);
        break;
      case kActivity:
        --activity_;
        if (!suspended) deadline = Clock::now() + idleTimeout;
        break;
    }
    changed_.notify_all();
  }
}

Watchdog& Default() {
  // Never destroyed: its thread may still wait on it while the program ends.
  static Watchdog* watchdog = new Watchdog();
  return *watchdog;
}

void Start(std::chrono::nanoseconds idleTimeout) { Default().Run(idleTimeout); }
void Refresh() { Default().Refresh(); }
void Stop() { Default().Stop(); }
void Resume() { Default().Resume(); }

}  // namespace IdleState
