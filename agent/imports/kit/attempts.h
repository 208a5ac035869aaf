// Attempt loops: one request tried again after fixed or computed waits, every wait through
// the injectable sleeper (a test of a two-minute schedule takes no time).
//
// Each attempt keeps its own outcome in the caller's variables and says how the loop goes on:
//
//   utils::Result<std::string> body = utils::Fail("no attempt made");
//   kit::RunAttempts(kBackoff, [&](int) {
//     body = RequestOnce();
//     if (body) return kit::Verdict::kDone;
//     return kit::StatusOf(body.error()) == 400 ? kit::Verdict::kStop : kit::Verdict::kRetry;
//   });
//   return body;   // the last attempt's outcome
//
// A loop ends at the first kDone or kStop, or when no attempt is left; so the caller's
// variables always hold the last attempt's outcome.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace utils {
class Sleeper;
}

namespace kit {

// What an attempt says.
enum class Verdict {
  kDone,   // it succeeded: the loop ends
  kRetry,  // it failed in a way another attempt may mend: wait, then try again if allowed
  kStop,   // it failed for good: the loop ends at once, without a wait
};

// Whether the last failed attempt is followed by its wait before the loop gives up.
enum class AfterLast { kReturn, kWait };

// A fixed list of waits. The wait after failed attempt n (counted from 1) is waits[n - 1].
// With AfterLast::kReturn the waits fall between attempts: waits.size() + 1 attempts (five
// waits of 0.5, 1, 2, 4 and 8 s give six attempts). With AfterLast::kWait every failed attempt
// is followed by its wait, the last one included: waits.size() attempts.
struct Schedule {
  std::vector<std::chrono::nanoseconds> waits;
  AfterLast after_last = AfterLast::kReturn;

  // The most attempts the schedule allows (at least one).
  int Attempts() const;
};

// How a loop ended.
struct AttemptsEnd {
  Verdict last = Verdict::kRetry;  // the last attempt's verdict; kRetry: no attempt was left
  int attempts = 0;                // attempts made
};

// Calls `attempt` with the attempt's number (1, 2, ...) until it says kDone or kStop or the
// schedule has no attempt left, waiting the schedule's waits after each kRetry.
// `sleeper` null: the process-wide sleeper.
AttemptsEnd RunAttempts(const Schedule& schedule, const std::function<Verdict(int)>& attempt,
                        utils::Sleeper* sleeper = nullptr);

// An attempt's verdict together with the wait it asks for before the next attempt (a
// "Retry-After" that the answer named, a 429 back-off); the wait counts only with kRetry,
// and a negative wait is none.
struct Next {
  Verdict verdict = Verdict::kDone;
  std::chrono::nanoseconds wait{0};
};

// Computed waits: at most `max_attempts` attempts (values below one count as one), each
// kRetry followed by the wait it names, unless it was the last attempt and `after_last` is
// kReturn.
AttemptsEnd RunAttempts(int max_attempts, AfterLast after_last,
                        const std::function<Next(int)>& attempt,
                        utils::Sleeper* sleeper = nullptr);

}  // namespace kit
