#include "platform/console/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

namespace console {

Io StandardIo() {
  Io io;
  io.in = &std::cin;
  io.out = &std::cout;
  io.err = &std::cerr;
  io.key_fd = ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
  io.out_terminal = ::isatty(STDOUT_FILENO) != 0;
  io.out_fd = io.out_terminal ? STDOUT_FILENO : -1;
  return io;
}

Io& Current() {
  static Io current = StandardIo();
  return current;
}

void SetCurrent(const Io& io) { Current() = io; }

int Width(const Io& io) {
  if (io.out_fd >= 0) {
    winsize ws{};
    if (::ioctl(io.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  }
  return io.width > 0 ? io.width : 80;
}

void ClearScreen(const Io& io) {
  if (!io.out_terminal || io.out == nullptr) return;
  // Home, clear the screen, and drop the scroll-back as a console "cls" does.
  *io.out << "\x1b[H\x1b[2J\x1b[3J" << std::flush;
}

size_t DisplayWidth(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Center(const std::string& text, int width) {
  size_t w = DisplayWidth(text);
  if (width <= 0 || w >= static_cast<size_t>(width)) return text;
  return std::string((static_cast<size_t>(width) - w) / 2, ' ') + text;
}

void PrintHeader(const std::string& text, int margin, const Io& io) {
  if (io.out == nullptr) return;
  if (margin < 0) margin = 0;
  size_t width = static_cast<size_t>(Width(io));
  size_t need = DisplayWidth(text) + 2 * static_cast<size_t>(margin);
  if (width < need) width = need;
  size_t left = (width - DisplayWidth(text)) / 2;
  if (!io.out_terminal) {
    *io.out << std::string(left, ' ') << text << "\n" << std::flush;
    return;
  }
  size_t right = width - DisplayWidth(text) - left;
  // Bold bright white on red, the whole line.
  *io.out << "\x1b[1;97;41m" << std::string(left, ' ') << text << std::string(right, ' ')
          << "\x1b[0m\n"
          << std::flush;
}

bool IsInterrupt(const utils::Error& err) { return err.As<InterruptError>() != nullptr; }
bool IsEndOfInput(const utils::Error& err) { return err.As<EndOfInputError>() != nullptr; }

}  // namespace console
