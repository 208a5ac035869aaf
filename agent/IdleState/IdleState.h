// The idle watchdog of the console menu: ends the program when no screen refresh happened
// for the idle time, unless it is suspended.
//
// Two queues feed it: activity (a screen refresh, capacity 100) and suspend/resume (a flag,
// capacity 1). Only the watchdog's own thread reads them; the menu's thread writes them, and
// waits while a queue is full. Signals sent before the watchdog runs wait in the queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

namespace IdleState {

// The notice printed when the idle time ran out.
inline constexpr std::string_view kIdleNotice =
    "\nTempo de inatividade excedido. Encerrando o programa.";

inline constexpr size_t kActivityCapacity = 100;

class Watchdog {
 public:
  // Called on the watchdog's thread when the idle time ran out. The default puts the terminal
  // back, prints the notice as a line on standard output and ends the program with status 0
  // at once, without clean-up.
  using ExitHook = std::function<void()>;

  explicit Watchdog(ExitHook onIdle = {});
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // One screen refresh happened. Waits while the activity queue is full.
  void Refresh();
  // Suspend (Stop) or resume (Resume). Each waits while the queue holds an unread flag.
  void Stop();
  void Resume();

  // The watchdog loop. With the default hook it never returns; otherwise it returns after the
  // hook has run, or when Shutdown() was called.
  void Run(std::chrono::nanoseconds idleTimeout);
  // Ends Run() without firing (tests).
  void Shutdown();

 private:
  void PutFlag(bool suspend);

  ExitHook onIdle_;
  std::mutex mu_;
  std::condition_variable changed_;  // a queue or the shutdown flag changed
  size_t activity_ = 0;              // signals on the activity queue
  std::optional<bool> suspend_;      // the flag on the suspend queue
  bool shutdown_ = false;
  std::minstd_rand random_;
};

// The program's watchdog, made when first used.
Watchdog& Default();

// Runs the program's watchdog (on a thread of its own; it never returns).
void Start(std::chrono::nanoseconds idleTimeout);
// The program's watchdog's signals.
void Refresh();
void Stop();
void Resume();

}  // namespace IdleState
