// Raw terminal mode for the selection list.
//
// The list reads single key strokes, so it switches its terminal to raw mode while it is
// shown, and only then. The mode it found is put back when the list ends, and also when the
// program ends while the list is shown: at exit(), on SIGTERM, SIGINT, SIGHUP and SIGQUIT, and from
// whichever thread calls RestoreTerminal() before it ends the program (the idle watchdog).
#pragma once

namespace console {

class RawMode {
 public:
  // Puts `fd` into raw mode when it is a terminal; does nothing otherwise.
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  bool Active() const { return active_; }

 private:
  bool active_ = false;
};

// Puts back the terminal mode that the list found, when a list is shown. Safe from any thread
// and from a signal handler; does nothing when no list is shown.
void RestoreTerminal();

// Whether a terminal is in raw mode now.
bool RawModeActive();

}  // namespace console
