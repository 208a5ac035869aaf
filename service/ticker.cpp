#include <condition_variable>
#include <thread>

#include "service/monitor.h"

namespace service {
namespace {

class SteadyTicker final : public Ticker {
 public:
  ~SteadyTicker() override { Stop(); }

  void Start(std::chrono::nanoseconds period, std::function<void()> onTick) override {
    Stop();
    if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::nanoseconds(1);
    stopped_ = false;
    thread_ = std::thread([this, period, onTick = std::move(onTick)] {
      using Clock = std::chrono::steady_clock;
      auto next = Clock::now() + period;
      std::unique_lock<std::mutex> lock(mu_);
      while (!cv_.wait_until(lock, next, [&] { return stopped_; })) {
        lock.unlock();
        onTick();
        lock.lock();
        // After a long stall (a suspended machine) the missed ticks are dropped.
        const auto now = Clock::now();
        next += period;
        if (next <= now) next = now + period;
      }
    });
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = true;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Ticker> NewSteadyTicker() { return std::make_unique<SteadyTicker>(); }

}  // namespace service
