// The agent's command line and what it does after start-up.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/flags/flags.h"
#include "agent/repositories/tool_settings.h"

namespace command {

// The values of the command line.
struct Options {
  std::string Mode;
  std::string Path;
  bool Debug = false;
  bool Version = false;
  bool Help = false;
};

// Defines the options mode, path, debug, version and h on `set`, bound to `options`.
void DefineOptions(flags::FlagSet& set, Options& options);

// Acts on help, version and mode, in this order. True when the program is to end (status 0),
// false when the console menu is to be shown.
bool Run(const flags::FlagSet& set, const Options& options);

bool shouldShowHelp(const Options& options);

// "Help:" on `out`; the option listing and the usage lines on `err`.
void displayHelpInformation(const flags::FlagSet& set, std::ostream& out, std::ostream& err);

// Runs increment mode for "increment"; otherwise true for any mode but "none".
bool handleOperationMode();

// Runs every active connection once, holding the base folder's run lock from before the
// connections are read until the pass has ended; while another run holds it, says so once and
// waits. When the lock can't be taken or the connections can't be loaded, prints the error and
// ends the program with status 1.
void processIncrementalMode();

// Where the run pipeline and the console menu take over.
void RunIncrement(const std::vector<repositories::ToolSetting>& settings);
void RunMenu();

}  // namespace command
