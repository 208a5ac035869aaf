#include "base/utils/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <stdexcept>

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, NeverRunsMoreThanTheLimitAndUsesAFixedSetOfThreads) {
  std::atomic<int> running{0}, peak{0}, done{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  {
    TaskGroup group(3);
    for (int i = 0; i < 40; ++i) {
      group.Go([&] {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(1ms);
        --running;
        ++done;
        return Status{};
      });
    }
    EXPECT_TRUE(group.Wait());
    EXPECT_EQ(done.load(), 40);
  }
  EXPECT_LE(peak.load(), 3);
  EXPECT_GT(peak.load(), 1);
  EXPECT_LE(threads.size(), 3u);
}

TEST(TaskGroupTest, KeepsTheFirstOrTheLastError) {
  for (auto keep : {TaskGroup::Keep::kFirstError, TaskGroup::Keep::kLastError}) {
    TaskGroup group(1, keep);  // one at a time: the order of the failures is the queue's
    group.Go([] { return Status{}; });
    group.Go([] { return Status(Fail("first")); });
    group.Go([] { return Status{}; });
    group.Go([] { return Status(Fail("second")); });
    group.Go([]() -> Status { throw std::runtime_error("third"); });
    Status st = group.Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              keep == TaskGroup::Keep::kFirstError ? "first" : "task failed: third");
    EXPECT_TRUE(group.Failed());
  }
}

TEST(TaskGroupTest, EachBatchReportsOnlyItsOwnFailure) {
  for (auto keep : {TaskGroup::Keep::kFirstError, TaskGroup::Keep::kLastError}) {
    TaskGroup group(2, keep);
    group.Go([] { return Status(Fail("batch one")); });
    group.Go([] { return Status{}; });
    Status st = group.Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "batch one");
    EXPECT_TRUE(group.Failed());  // the ended batch's outcome stays readable until the next Go

    // A later batch that fully succeeds succeeds, and a task of it sees no failure.
    std::atomic<bool> saw_failure{false};
    for (int i = 0; i < 4; ++i) {
      group.Go([&] {
        if (group.Failed()) saw_failure = true;
        return Status{};
      });
    }
    EXPECT_TRUE(group.Wait());
    EXPECT_FALSE(group.Failed());
    EXPECT_FALSE(saw_failure.load());

    // A failing batch after that reports its own error, and a Wait without tasks reports none.
    group.Go([] { return Status(Fail("batch three")); });
    st = group.Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "batch three");
    EXPECT_TRUE(group.Wait());
    EXPECT_FALSE(group.Failed());
  }
}

TEST(TaskGroupTest, TasksMayQueueMoreWorkAndTheGroupJoinsAllOfIt) {
  std::atomic<int> done{0};
  TaskGroup group(2);
  for (int i = 0; i < 4; ++i) {
    group.Go([&] {
      for (int k = 0; k < 3; ++k) {
        group.Go([&] {
          ++done;
          return Status{};
        });
      }
      ++done;
      return Status{};
    });
  }
  EXPECT_TRUE(group.Wait());
  EXPECT_EQ(done.load(), 16);
  EXPECT_FALSE(group.Failed());
  // The group can be used again after Wait.
  group.Go([&] {
    ++done;
    return Status{};
  });
  EXPECT_TRUE(group.Wait());
  EXPECT_EQ(done.load(), 17);
}

TEST(TaskGroupTest, AnIdleThreadDoesNotHoldBackNewThreads) {
  TaskGroup group(2);
  std::atomic<bool> first_done{false};
  group.Go([&] {
    first_done = true;
    return Status{};
  });
  while (!first_done) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let the first thread wait for work
  // Two tasks that can only finish together: both must run at the same time.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto meet = [&]() -> Status {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(lock, 5s, [&] { return arrived == 2; })) return Fail("ran alone");
    return {};
  };
  group.Go(meet);
  group.Go(meet);
  EXPECT_TRUE(group.Wait());
}

TEST(TaskGroupTest, DestructorWaits) {
  std::atomic<int> done{0};
  {
    TaskGroup group(4);
    for (int i = 0; i < 8; ++i) {
      group.Go([&] {
        std::this_thread::sleep_for(2ms);
        ++done;
        return Status{};
      });
    }
  }
  EXPECT_EQ(done.load(), 8);
}

}  // namespace
}  // namespace utils
