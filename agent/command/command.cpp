#include "agent/command/command.h"

#include <cstdlib>
#include <iostream>

#include "agent/runlock/runlock.h"
#include "agent/variables/variables.h"

namespace command {

void DefineOptions(flags::FlagSet& set, Options& options) {
  set.StringVar(&options.Mode, "mode", "none",
                "Operating mode (example: full, increment and once)");
  set.StringVar(&options.Path, "path", "", "Path to the setting file");
  set.BoolVar(&options.Debug, "debug", false, "Debug mode");
  set.BoolVar(&options.Version, "version", false, "Show version");
  set.BoolVar(&options.Help, "h", false, "Show help and options available");
}

bool shouldShowHelp(const Options& options) { return options.Help; }

void displayHelpInformation(const flags::FlagSet& set, std::ostream& out, std::ostream& err) {
  out << "Help:" << std::endl;
  err << set.Defaults() << "\n"
      << "Usage:\n"
      << "\n"
      << "Continuously import all data as it becomes available:\n"
      << "./kestrum --mode=increment\n"
      << "\n"
      << std::flush;
}

bool Run(const flags::FlagSet& set, const Options& options) {
  if (shouldShowHelp(options)) {
    displayHelpInformation(set, std::cout, std::cerr);
    return true;
  }
  if (variables::GVersion) {
    std::cout << variables::CURRENT_VERSION << "\n" << std::flush;
    return true;
  }
  return handleOperationMode();
}

bool handleOperationMode() {
  if (variables::GMode == "increment") {
    processIncrementalMode();
    return true;
  }
  return variables::GMode != "none";
}

void processIncrementalMode() {
  // One run at a time on a base folder: held until the last report was sent, let go when this
  // returns (or by the kernel, however the process ends).
  auto lock = runlock::Take(
      [](const std::string& message) { std::cout << message << "\n" << std::flush; });
  if (!lock) {
    std::cout << lock.error().Text() << "\n" << std::flush;
    std::exit(1);
  }
  auto settings = repositories::GetToolSettings();
  if (!settings) {
    std::cout << settings.error().Text() << "\n" << std::flush;
    std::exit(1);
  }
  std::cout << "Operation " << variables::GMode << " started\n" << std::flush;
  RunIncrement(*settings);
  std::cout << "Operation " << variables::GMode << " completed\n" << std::flush;
}

}  // namespace command
