// Runs a program as a child process and waits for it.
//
// The program is started by the path given, as is: never searched for in PATH and never
// through a shell, so no argument is interpreted by anything but the program itself. The child
// inherits the working folder and the environment; its standard input is /dev/null (a program
// that waits for a line gets end of input at once), its standard output is captured whole and
// its standard error is drained at the same time (kept only when asked), so neither pipe can
// fill up and block the child. Descriptors of this process other than the three standard ones
// are not passed on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace process {

struct Command {
  std::string program;  // path of the program file, relative to the working folder or absolute
  std::vector<std::string> args;  // the arguments after the program's own name
};

struct Options {
  // Keep the child's standard error in Completion::err, up to this many bytes (the rest is
  // read and dropped). 0: drained and dropped.
  std::size_t keepStderr = 0;
};

// How a child ended and what it wrote.
struct Completion {
  std::string out;    // everything written to standard output
  std::string err;    // standard error as far as Options::keepStderr asks
  int exitCode = -1;  // the exit status; -1 when a signal ended the child
  int signal = 0;     // the signal that ended the child, or 0
  bool coreDumped = false;

  bool Success() const { return exitCode == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string StateText() const;
};

// The error of a child that ended other than with status 0. Its text is the StateText.
class ExitError final : public utils::ErrorBase {
 public:
  ExitError(int exitCode, int signal, bool coreDumped, std::string text)
      : exitCode_(exitCode), signal_(signal), coreDumped_(coreDumped), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int ExitCode() const { return exitCode_; }
  int Signal() const { return signal_; }
  bool CoreDumped() const { return coreDumped_; }

 private:
  int exitCode_;
  int signal_;
  bool coreDumped_;
  std::string text_;
};

// Starts the program, reads its output until both pipes close, and waits for it to end. An
// error only when the program could not be started ("fork/exec ./kestrum: no such file or
// directory", "exec: no command") or its pipes failed; how it ended is in the Completion.
utils::Result<Completion> Run(const Command& command, const Options& options = {});

// Runs the program and returns its standard output when it ended with status 0. Otherwise the
// start error, or an ExitError whose text is the StateText ("exit status 1").
utils::Result<std::string> Output(const Command& command);

// The text of a signal as a process-state text names it: "killed", "terminated",
// "segmentation fault"; "signal N" for one without a name.
std::string SignalText(int signal);

}  // namespace process
