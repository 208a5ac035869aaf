#include "agent/IdleState/IdleState.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace IdleState {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIdle = 200ms;

// A watchdog on a thread of its own whose exit hook records when it fired.
class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest()
      : dog_([this] {
          std::lock_guard<std::mutex> lock(mu_);
          fired_at_ = Clock::now();
          fired_.notify_all();
        }) {}
  ~WatchdogTest() override {
    dog_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  void StartDog() {
    thread_ = std::thread([this] { dog_.Run(kIdle); });
  }

  // When it fired, waiting at most `limit`.
  std::optional<Clock::time_point> FiredWithin(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    fired_.wait_for(lock, limit, [&] { return fired_at_.has_value(); });
    return fired_at_;
  }

  Watchdog dog_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable fired_;
  std::optional<Clock::time_point> fired_at_;
};

TEST_F(WatchdogTest, FiresAfterSilence) {
  auto started = Clock::now();
  StartDog();
  auto fired = FiredWithin(10s);
  ASSERT_TRUE(fired);
  EXPECT_GE(*fired - started, kIdle);
}

TEST_F(WatchdogTest, RefreshPostponesIt) {
  StartDog();
  Clock::time_point last;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(kIdle / 4);
    last = Clock::now();
    dog_.Refresh();
  }
  auto fired = FiredWithin(10s);
  ASSERT_TRUE(fired);
  EXPECT_GE(*fired - last, kIdle);
}

TEST_F(WatchdogTest, SuspendedUntilResumed) {
  StartDog();
  dog_.Stop();
  // Activity while suspended restarts nothing.
  for (int i = 0; i < 4; ++i) {
    dog_.Refresh();
    std::this_thread::sleep_for(kIdle / 2);
  }
  EXPECT_FALSE(FiredWithin(kIdle * 2));
  auto resumed = Clock::now();
  dog_.Resume();
  auto fired = FiredWithin(10s);
  ASSERT_TRUE(fired);
  EXPECT_GE(*fired - resumed, kIdle);
}

TEST_F(WatchdogTest, NoFiringAfterAStopThatWasTaken) {
  StartDog();
  dog_.Stop();
  // A second flag waits until the watchdog took the first: from then on it is suspended.
  dog_.Stop();
  EXPECT_FALSE(FiredWithin(kIdle * 4));
}

TEST_F(WatchdogTest, SignalsSentBeforeItRunsAreHandled) {
  dog_.Stop();
  for (size_t i = 0; i < kActivityCapacity; ++i) dog_.Refresh();  // fills the queue, no wait
  StartDog();
  dog_.Refresh();  // waits until the watchdog took one
  EXPECT_FALSE(FiredWithin(kIdle * 3));
}

TEST(WatchdogExitTest, NoticeAfterAnEmptyLineAndStatusZero) {
  std::string path = ::testing::TempDir() + "/watchdog-notice.txt";
  EXPECT_EXIT(
      {
        if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::_Exit(9);
        std::printf("menu");
        Watchdog dog;
        dog.Run(10ms);
      },
      ::testing::ExitedWithCode(0), "");
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "menu\nTempo de inatividade excedido. Encerrando o programa.\n");
}

}  // namespace
}  // namespace IdleState
