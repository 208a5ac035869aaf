// kestrum: the import agent.
#include <iostream>

#include "agent/command/command.h"
#include "base/flags/flags.h"
#include "agent/importers.h"
#include "agent/setup/build_values.h"
#include "agent/setup/database.h"
#include "agent/setup/setting.h"
#include "agent/variables/variables.h"

int main(int argc, char** argv) {
  // The registry is complete before anything else runs.
  RegisterImporters();

  flags::FlagSet set(argc > 0 ? argv[0] : "kestrum");
  command::Options options;
  command::DefineOptions(set, options);
  if (auto exit_code = set.ParseOrExit(argc, argv, std::cerr)) return *exit_code;

  variables::CURRENT_VERSION = std::string(setup::BuiltVersion());
  variables::GVersion = options.Version;
  variables::GMode = options.Mode;
  variables::GPATH = options.Path;
  variables::GDebug = options.Debug;
  variables::SigningSecret = std::string(setup::BuiltSigningSecret());

  setup::Setting(std::cin, std::cout);
  setup::SetupDatabase();

  if (command::Run(set, options)) return 0;
  command::RunMenu();
  return 0;
}
