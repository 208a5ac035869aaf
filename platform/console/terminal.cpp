#include "platform/console/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace console {
namespace {

// The mode to put back. Written before g_raw turns true, read only while it is true.
termios g_saved{};
int g_fd = -1;
std::atomic<bool> g_raw{false};

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction g_previous[kSignalCount];

void OnSignal(int sig) {
  RestoreTerminal();
  // Let the signal do what it did before, now that the terminal is sane again.
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);
}

void AtExit() { RestoreTerminal(); }

}  // namespace

void RestoreTerminal() {
  if (g_raw.exchange(false)) ::tcsetattr(g_fd, TCSANOW, &g_saved);
}

bool RawModeActive() { return g_raw.load(); }

RawMode::RawMode(int fd) {
  if (fd < 0 || !::isatty(fd)) return;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return;
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(AtExit); });

  termios raw = saved;
  // Key strokes one by one, no echo, no signals from the keyboard (Ctrl-C arrives as a byte),
  // no flow control and no CR translation. Output processing stays, so "\n" still works.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_saved = saved;
  g_fd = fd;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    ::sigaction(kSignals[i], nullptr, &g_previous[i]);
    // A signal that the program ignores (SIGHUP under nohup) stays ignored: it ends nothing.
    if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &sa, nullptr);
  }
  g_raw.store(true);
  // TCSANOW: key strokes typed ahead stay for the list.
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    g_raw.store(false);
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    return;
  }
  active_ = true;
}

RawMode::~RawMode() {
  if (!active_) return;
  RestoreTerminal();
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

}  // namespace console
