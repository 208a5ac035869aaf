// The interactive console menu: activate a connection from a hub token, list the stored
// connections, and act on one (activate, deactivate, run it once now, remove it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/command/increment/increment.h"
#include "agent/http/hub.h"

namespace menu {

// The result of the menu's operations: always 0, read by nobody.
using MenuState = int;

// What the menu talks to. Unset members are the production ones.
struct Services {
  // The hub client of the activation; nullptr: the process's hub client.
  http::HubClientInterface* hub = nullptr;
  // What a connection's run uses.
  increment::Dependencies run;
  // Ends the program with a status. Unset: the terminal is put back, output is flushed and the
  // program ends at once. A test's hook records the status and returns; the menu then
  // returns to its caller without doing anything further.
  std::function<void(int status)> exit;
};

// Replaces the services (tests). Also forgets an earlier end of the program.
void SetServices(Services services);

// The menu loop. Returns only when the program ends (or, in tests, when the exit hook ran).
void MainMenu();

// Activates the connection of a token at the hub, stores it and runs it once.
MenuState AddConnection();

// Prints the table of connections.
MenuState ListConnectionsMenu();

// Chooses a connection and acts on it.
void ListEditConnection();

// The local id of the connection chosen from the list; 0 for "Back".
int64_t selectTool();

// The edit actions for the connection `toolId`.
void actionTool(int64_t toolId);

// A random version-4 UUID in upper case, the identifier of a new connection's agent.
std::string NewAgentId();

}  // namespace menu
