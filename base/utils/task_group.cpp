#include "base/utils/task_group.h"

#include <exception>
#include <string>

namespace utils {

TaskGroup::TaskGroup(int limit, Keep keep) : limit_(limit < 1 ? 1 : limit), keep_(keep) {}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(std::function<Status()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!batch_open_) {
    // A new batch: the outcome of the one before is not its own.
    batch_open_ = true;
    error_ = Error();
  }
  queue_.push_back(std::move(task));
  if (idle_ > 0) work_cv_.notify_one();
  // Idle threads may already be claimed by tasks queued just before this one: start another
  // thread whenever the waiting tasks outnumber them.
  if (static_cast<int>(queue_.size()) > idle_ && alive_ < limit_) {
    ++alive_;
    threads_.emplace_back([this] { Work(); });
  }
}

void TaskGroup::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) {
        --alive_;
        return;
      }
      ++idle_;
      work_cv_.wait(lock, [this] { return !queue_.empty() || closing_; });
      --idle_;
      continue;
    }
    std::function<Status()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Error err;
    try {
      err = ErrorOf(task());
    } catch (const std::exception& e) {
      err = Error(std::string("task failed: ") + e.what());
    } catch (...) {
      err = Error("task failed");
    }
    task = nullptr;
    lock.lock();
    if (err && (!error_ || keep_ == Keep::kLastError)) error_ = err;
  }
}

Status TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    work_cv_.notify_all();
  }
  // Threads started by tasks' own Go() calls while we join are joined too.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  std::lock_guard<std::mutex> lock(mu_);
  closing_ = false;
  if (!batch_open_) error_ = Error();  // nothing ran since the last Wait
  batch_open_ = false;
  return ToStatus(error_);
}

bool TaskGroup::Failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(error_);
}

}  // namespace utils
