// The spinner: a running text with an animation, ended by a success or a failure line.
//
// Every operation may be called from any thread. The run log feeds it (as Feedback)
// from importer threads while the menu's thread owns it. A stopped spinner keeps taking texts
// without drawing them, and still prints success and failure lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/console/feedback.h"
#include "platform/console/console.h"

namespace console {

struct SpinnerOptions {
  // Append the seconds since the start, " (3s)", to the running text and the final lines.
  bool show_elapsed = true;
  std::chrono::milliseconds interval{100};
};

class Spinner final : public Feedback {
 public:
  // Starts a spinner with `text`. Without a terminal nothing is animated and only the success
  // and failure lines are printed.
  static std::shared_ptr<Spinner> Start(const std::string& text, SpinnerOptions options = {},
                                        const Io& io = Current());
  ~Spinner() override;

  // The running text.
  void SetText(const std::string& text) override;
  // Prints `text` as a failure line and stops the spinner.
  void Fail(const std::string& text) override;
  // Prints `text` as a success line and stops the spinner.
  void Success(const std::string& text);
  // Stops the animation and takes the running line off the screen; prints nothing else.
  void Stop();

  bool Running() const;
  std::string Text() const;

  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

 private:
  Spinner(const std::string& text, SpinnerOptions options, const Io& io);
  void Animate();
  void DrawLocked();
  void FinishLocked(const char* mark, const char* colour, const std::string& text);
  std::string ElapsedLocked() const;

  const SpinnerOptions options_;
  const Io io_;
  const std::chrono::steady_clock::time_point started_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::string text_;
  bool running_ = true;
  bool drawn_ = false;
  size_t frame_ = 0;
  std::thread animator_;
};

}  // namespace console
