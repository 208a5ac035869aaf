// Where a run's time goes, for the benchmark under bench/: an executor built with a RunTimes
// adds to it what each stage of the run took; one built without (production) measures nothing
// and reads no clock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace netBackupV104 {

struct RunTimes {
  enum Stage {
    // Wall time of the run's stages, one after another.
    kLogin,
    kPolicies,    // plans, their assets, classic policies and their details
    kJobPages,    // the job list, page after page
    kOrphans,     // orphans' try-logs and the stored child jobs
    kParents,     // the parents' tasks, from the first start to the last end
    kConversion,  // items into records, the messages of unknown types and levels
    kRestores,    // the restore step, whole
    kStore,       // orphans stored before the callback
    // Summed over the tasks that ran them (ten at a time in the parents' step).
    kPageRequests,  // every listing's page GETs, answer read
    kPageDecode,    // every listing's pages decoded
    kFamilies,      // families from the list and the stored rows
    kDetailRequests,
    kDetailDecode,
    kTryLogRequests,
    kTryLogDecode,    // try-logs decoded and their entries gathered
    kTaskConversion,  // parents' results into items, in their tasks
    kStages
  };
  static constexpr const char* kNames[kStages] = {
      "login",           "policies",         "job pages",        "orphans and stored rows",
      "parents' tasks",  "conversion",       "restores",         "storing orphans",
      "page requests",   "page decoding",    "families",         "detail requests",
      "detail decoding", "try-log requests", "try-log decoding", "conversion in tasks"};

  std::array<std::atomic<int64_t>, kStages> ns{};

  void Add(Stage stage, std::chrono::steady_clock::duration d) {
    ns[stage].fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                        std::memory_order_relaxed);
  }
  double Seconds(Stage stage) const { return static_cast<double>(ns[stage].load()) / 1e9; }
  void Clear() {
    for (auto& n : ns) n.store(0);
  }
};

// Adds the time from its making to Stop() (or its end) to a stage; with no RunTimes it does
// nothing.
class Stopwatch {
 public:
  Stopwatch(RunTimes* times, RunTimes::Stage stage) : times_(times), stage_(stage) {
    if (times_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  ~Stopwatch() { Stop(); }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

  void Stop() {
    if (times_ == nullptr) return;
    times_->Add(stage_, std::chrono::steady_clock::now() - start_);
    times_ = nullptr;
  }

 private:
  RunTimes* times_;
  RunTimes::Stage stage_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace netBackupV104
