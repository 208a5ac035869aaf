// Menu mode: the console menu with its idle watchdog.
#include <chrono>
#include <thread>

#include "agent/IdleState/IdleState.h"
#include "agent/command/command.h"
#include "agent/menu/menu.h"
#include "agent/menu/clear_console.h"

namespace command {

void RunMenu() {
  utils::ClearConsole();
  // The watchdog ends the program itself; it is never joined.
  std::thread([] { IdleState::Start(std::chrono::seconds(1800)); }).detach();
  menu::MainMenu();
}

}  // namespace command
