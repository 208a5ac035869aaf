// A bounded group of concurrent tasks: at most N run at a time, on at most N threads that the
// group starts as work arrives and joins in Wait(); never a thread per task.
//
//   utils::TaskGroup group(15);
//   for (const auto& client : clients) group.Go([&, client] { return Fetch(client); });
//   utils::Status st = group.Wait();   // every task has finished here
//
// Tasks that share results guard them with a mutex of their own. A task may call Go() on its
// own group; it must not call Wait() on it.
//
// A group may be used for several batches in turn: a batch is the tasks queued from the first
// Go() after construction or after Wait() up to the next Wait(), and its outcome (Wait's error,
// Failed()) is its own: a failure of an earlier batch is forgotten when the next one starts.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error/error.h"

namespace utils {

class TaskGroup {
 public:
  // Which error Wait() reports when several tasks fail.
  enum class Keep { kFirstError, kLastError };

  explicit TaskGroup(int limit, Keep keep = Keep::kFirstError);
  // Waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `task`; it starts as soon as fewer than `limit` tasks run. A task that throws counts
  // as failed with the exception's text.
  void Go(std::function<Status()> task);

  // Waits until every queued task has finished, joins the threads, and returns the first or
  // the last error of this batch (nil Status when none failed, or when no task was queued
  // since the previous Wait). The group may be used again.
  Status Wait();

  // Whether a task of the current batch has failed so far; long tasks may look at it to stop
  // early. After Wait() it tells the outcome of the batch just ended, until the next Go().
  bool Failed() const;

 private:
  void Work();

  const int limit_;
  const Keep keep_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<std::function<Status()>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;   // threads waiting for work
  int alive_ = 0;  // threads started and not yet finished
  bool closing_ = false;
  bool batch_open_ = false;  // a task was queued since the last Wait
  Error error_;              // of the current (or the last ended) batch
};

}  // namespace utils
