#include "agent/imports/kit/attempts.h"

#include <algorithm>

#include "base/utils/clock.h"

namespace kit {
namespace {

void Wait(utils::Sleeper* sleeper, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  (sleeper != nullptr ? *sleeper : utils::GlobalSleeper()).Sleep(d);
}

}  // namespace

int Schedule::Attempts() const {
  const int waits_n = static_cast<int>(waits.size());
  return std::max(1, after_last == AfterLast::kWait ? waits_n : waits_n + 1);
}

AttemptsEnd RunAttempts(const Schedule& schedule, const std::function<Verdict(int)>& attempt,
                        utils::Sleeper* sleeper) {
  return RunAttempts(
      schedule.Attempts(), schedule.after_last,
      [&](int n) {
        Next next{attempt(n), std::chrono::nanoseconds::zero()};
        if (static_cast<size_t>(n) <= schedule.waits.size()) next.wait = schedule.waits[n - 1];
        return next;
      },
      sleeper);
}

AttemptsEnd RunAttempts(int max_attempts, AfterLast after_last,
                        const std::function<Next(int)>& attempt, utils::Sleeper* sleeper) {
  max_attempts = std::max(1, max_attempts);
  AttemptsEnd end;
  for (int n = 1; n <= max_attempts; ++n) {
    const Next next = attempt(n);
    end = AttemptsEnd{next.verdict, n};
    if (next.verdict != Verdict::kRetry) break;
    if (n < max_attempts || after_last == AfterLast::kWait) Wait(sleeper, next.wait);
  }
  return end;
}

}  // namespace kit
