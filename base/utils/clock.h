// Where "now" comes from, and how the agent waits.
//
// Code that reads the time or sleeps takes a `Clock&` / `Sleeper&` (or uses the process-wide
// ones below), so a test can run a 300-second wait in no time and pin "now" to a known instant.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace utils {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
};

// The machine's clock.
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

// Really waits.
class RealSleeper final : public Sleeper {
 public:
  void Sleep(std::chrono::nanoseconds duration) override;
};

// A clock that stands still until told otherwise. Safe to use from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = {}) : now_(start) {}
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Set(std::chrono::system_clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
};

// A sleeper that returns at once and remembers every wait; when given a FakeClock it moves
// that clock forward by each wait, so code that sleeps and then looks at the time sees the
// time it expects. Safe to use from several threads.
class RecordingSleeper final : public Sleeper {
 public:
  explicit RecordingSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
  void Sleep(std::chrono::nanoseconds duration) override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(duration);
    if (clock_ != nullptr) clock_->Advance(duration);
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  std::chrono::nanoseconds Total() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::chrono::nanoseconds total{0};
    for (auto d : sleeps_) total += d;
    return total;
  }

 private:
  mutable std::mutex mu_;
  FakeClock* clock_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// The process-wide clock and sleeper: the real ones unless a test replaced them. Everything
// in the agent that needs "now" without being handed a clock asks GlobalClock().
Clock& GlobalClock();
Sleeper& GlobalSleeper();
// Replaces the process-wide clock / sleeper; nullptr restores the real one. Meant for tests
// and start-up, not for concurrent use with running tasks.
void SetGlobalClock(std::shared_ptr<Clock> clock);
void SetGlobalSleeper(std::shared_ptr<Sleeper> sleeper);

// Replaces the process-wide clock (and optionally sleeper) for the lifetime of the object.
class ScopedGlobalClock {
 public:
  explicit ScopedGlobalClock(std::shared_ptr<Clock> clock,
                             std::shared_ptr<Sleeper> sleeper = nullptr);
  ~ScopedGlobalClock();
  ScopedGlobalClock(const ScopedGlobalClock&) = delete;
  ScopedGlobalClock& operator=(const ScopedGlobalClock&) = delete;

 private:
  bool sleeper_set_;
};

}  // namespace utils
