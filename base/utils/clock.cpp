#include "base/utils/clock.h"

#include <atomic>
#include <thread>

namespace utils {
namespace {

RealClock real_clock;
RealSleeper real_sleeper;

std::atomic<Clock*> current_clock{&real_clock};
std::atomic<Sleeper*> current_sleeper{&real_sleeper};

// Replaced clocks stay alive until the process ends: a task that still holds a reference from
// GlobalClock() must never see it destroyed.
std::mutex keep_mu;
std::vector<std::shared_ptr<void>>& Kept() {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  return *kept;
}

}  // namespace

void RealSleeper::Sleep(std::chrono::nanoseconds duration) {
  if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

Clock& GlobalClock() { return *current_clock.load(); }
Sleeper& GlobalSleeper() { return *current_sleeper.load(); }

void SetGlobalClock(std::shared_ptr<Clock> clock) {
  if (!clock) {
    current_clock.store(&real_clock);
    return;
  }
  std::lock_guard<std::mutex> lock(keep_mu);
  Kept().push_back(clock);
  current_clock.store(clock.get());
}

void SetGlobalSleeper(std::shared_ptr<Sleeper> sleeper) {
  if (!sleeper) {
    current_sleeper.store(&real_sleeper);
    return;
  }
  std::lock_guard<std::mutex> lock(keep_mu);
  Kept().push_back(sleeper);
  current_sleeper.store(sleeper.get());
}

ScopedGlobalClock::ScopedGlobalClock(std::shared_ptr<Clock> clock, std::shared_ptr<Sleeper> sleeper)
    : sleeper_set_(sleeper != nullptr) {
  SetGlobalClock(std::move(clock));
  if (sleeper_set_) SetGlobalSleeper(std::move(sleeper));
}

ScopedGlobalClock::~ScopedGlobalClock() {
  SetGlobalClock(nullptr);
  if (sleeper_set_) SetGlobalSleeper(nullptr);
}

}  // namespace utils
