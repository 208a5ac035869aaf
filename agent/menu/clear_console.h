// The menu's screen refresh: clear the console, tell the idle watchdog, print the header.
//
// Kept in this header (inline) so that the core library does not link the console kit and
// the watchdog: only the programs that show the menu do.
#pragma once

#include <string>

#include "agent/IdleState/IdleState.h"
#include "base/utils/timefmt.h"
#include "agent/variables/variables.h"
#include "platform/console/console.h"

namespace utils {

// "Palvera import tool | <year> - Version: <version>".
inline std::string ConsoleHeaderText() {
  return "Palvera import tool | " + Now().Format("2006") +
         " - Version: " + variables::CURRENT_VERSION;
}

// Clears the screen (when standard output is a terminal), counts as activity for the idle
// watchdog, and prints the full-width header.
inline void ClearConsole() {
  console::ClearScreen();
  IdleState::Refresh();
  console::PrintHeader(ConsoleHeaderText(), 10);
}

}  // namespace utils
