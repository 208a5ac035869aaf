// The console kit's view of the console: where it reads and draws, and whether that is a
// terminal. Standard input, output and error by default; tests hand in streams of their own.
#pragma once

#include <iosfwd>
#include <string>

#include "base/error/error.h"

namespace console {

struct Io {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // The descriptor a selection list reads key strokes from; -1 reads whole lines from `in`
  // instead (input that is not a terminal, so the menu can be scripted). Raw mode is only set
  // on it when it is a terminal.
  int key_fd = -1;
  // Output is a terminal: the kit draws with ANSI sequences and colours.
  bool out_terminal = false;
  // The descriptor whose window size gives the width; -1: `width`.
  int out_fd = -1;
  int width = 80;
};

// Standard input, output and error, with the terminal checks made on descriptors 0 and 1.
Io StandardIo();

// The console that the kit uses when none is given. Set it only while no kit call runs.
Io& Current();
void SetCurrent(const Io& io);

// The width to draw in: the terminal's columns, else io.width.
int Width(const Io& io);

// Clears the screen and puts the cursor home, when output is a terminal; nothing otherwise.
void ClearScreen(const Io& io = Current());

// `text` centred in `width` columns (no padding on the right).
std::string Center(const std::string& text, int width);

// A full-width header: `text` centred on a red background, at least `margin` columns of
// background on each side. Without a terminal, the centred text alone.
void PrintHeader(const std::string& text, int margin = 10, const Io& io = Current());

// Columns that `text` takes: UTF-8 code points, continuation bytes not counted.
size_t DisplayWidth(const std::string& text);

// Errors of the list and the prompt.
class InterruptError final : public utils::ErrorBase {
 public:
  std::string Text() const override { return "^C"; }
};
class EndOfInputError final : public utils::ErrorBase {
 public:
  std::string Text() const override { return "end of input"; }
};
bool IsInterrupt(const utils::Error& err);
bool IsEndOfInput(const utils::Error& err);

}  // namespace console
