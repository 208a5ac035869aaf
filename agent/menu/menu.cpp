#include "agent/menu/menu.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/IdleState/IdleState.h"
#include "agent/components/components.h"
#include "agent/imports/registry.h"
#include "agent/repositories/tool_settings.h"
#include "agent/runlock/runlock.h"
#include "agent/menu/clear_console.h"
#include "base/utils/files.h"
#include "agent/utils/logs.h"
#include "base/utils/timefmt.h"
#include "agent/variables/variables.h"
#include "platform/console/console.h"
#include "platform/console/spinner.h"
#include "platform/console/table.h"
#include "platform/console/terminal.h"
#include "base/strings/strings.h"

namespace menu {
namespace {

Services g_services;
// Set when a test's exit hook returned: every operation returns at once from then on.
bool g_ended = false;

std::ostream& Out() { return *console::Current().out; }
std::ostream& Err() { return *console::Current().err; }

// Stops the spinner that the menu started last, if it still runs.
void StopSpinner() {
  std::shared_ptr<variables::Feedback> current;
  {
    std::lock_guard<std::mutex> lock(variables::LogMutex);
    current = variables::LoadingFeedback;
  }
  if (auto spinner = std::dynamic_pointer_cast<console::Spinner>(current)) spinner->Stop();
}

// Starts a spinner and makes it the one that the run log feeds.
std::shared_ptr<console::Spinner> StartSpinner(const std::string& text, bool showElapsed) {
  auto spinner =
      console::Spinner::Start(text, console::SpinnerOptions{.show_elapsed = showElapsed});
  std::shared_ptr<variables::Feedback> previous;
  {
    std::lock_guard<std::mutex> lock(variables::LogMutex);
    previous = std::exchange(variables::LoadingFeedback, spinner);
  }
  return spinner;  // `previous` goes here, outside the lock
}

void EndProgram(int status) {
  StopSpinner();
  Out().flush();
  Err().flush();
  if (g_services.exit) {
    g_ended = true;
    g_services.exit(status);
    return;
  }
  console::RestoreTerminal();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The fatal stop: the local date and time, a blank and the text on standard error; status 1.
void FatalStop(const std::string& text) {
  StopSpinner();
  if (!g_services.exit) utils::FatalStop(text);
  Err() << utils::Now().Format("2006/01/02 15:04:05") << " " << text << "\n";
  EndProgram(1);
}

// A list or prompt that could not be answered: Ctrl-C ends the program like an interrupt
// (status 130); input that ended ends it with status 1.
void EndOnInputError(const utils::Error& err) {
  if (console::IsInterrupt(err)) {
    EndProgram(130);
    return;
  }
  Err() << "The menu needs an answer, but " << err.Text() << " was reached.\n";
  EndProgram(1);
}

// Takes the base folder's run lock for a run started from the menu. While another run holds
// it, the spinner says so; once the lock is taken it shows its own text again.
utils::Result<utils::FileLock> TakeRunLock(console::Spinner& spinner) {
  const std::string text = spinner.Text();
  bool waited = false;
  auto lock = runlock::Take([&](const std::string& message) {
    waited = true;
    spinner.SetText(message);
  });
  if (waited) spinner.SetText(text);
  return lock;
}

void PressEnterToExit() { (void)utils::PressEnterToExit(*console::Current().in, Out()); }

http::HubClientInterface& Hub() {
  return g_services.hub != nullptr ? *g_services.hub : http::DefaultHubClient();
}

std::string ActivationFailure(int status) {
  switch (status) {
    case 401:
      return "Unauthorized access. Please check your token or update agent.";
    case 403:
      return "Forbidden access. The connection is already in use.";
    case 404:
      return "Connection not found. Please check the connection token.";
    default:
      return "An unexpected error occurred. Please try again later.";
  }
}

}  // namespace

void SetServices(Services services) {
  g_services = std::move(services);
  g_ended = false;
}

std::string NewAgentId() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

void MainMenu() {
  utils::ClearConsole();
  while (!g_ended) {
    utils::ClearConsole();
    auto choice =
        components::Select({"Add connection", "List connections", "Edit connection", "Exit"});
    if (!choice) {
      EndOnInputError(choice.error());
      return;
    }
    if (*choice == "Add connection") {
      utils::ClearConsole();
      AddConnection();
    } else if (*choice == "List connections") {
      utils::ClearConsole();
      ListConnectionsMenu();
    } else if (*choice == "Edit connection") {
      utils::ClearConsole();
      ListEditConnection();
    } else if (*choice == "Exit") {
      utils::ClearConsole();
      Out() << "Bye!\n";
      EndProgram(0);
      return;
    }
  }
}

MenuState AddConnection() {
  IdleState::Stop();
  const std::string agentId = NewAgentId();
  auto token = components::Input("Enter connection token");
  if (!token) {
    IdleState::Resume();
    EndOnInputError(token.error());
    return 0;
  }

  auto spinner = StartSpinner("Validating connection...", false);
  // Every way out but the program's ends.
  auto finish = [&] {
    PressEnterToExit();
    IdleState::Resume();
    spinner->Stop();
    return 0;
  };
  auto refuse = [&](const std::string& text) {
    spinner->Fail(text);
    utils::MakeLog(text, utils::LogLevel::Error);
    return finish();
  };

  if (token->empty()) return refuse("Connection token is required.");
  const std::string connectionId = std::string(utils::TrimAsciiSpace(*token));

  if (auto stored = repositories::GetToolSettingByConnectionId(connectionId)) {
    return refuse("Connection already exists just edit it and sync params connectionId: " +
                  std::to_string(stored->Id));
  }

  http::AddConnectionOutcome outcome = Hub().AddConnection(connectionId, agentId);
  if (outcome.Err || !outcome.Answer) {
    spinner->Fail(ActivationFailure(outcome.StatusCode));
    utils::MakeLog(outcome.Err ? outcome.Err.Text() : "the hub gave no answer", utils::LogLevel::Error);
    return finish();
  }

  spinner->SetText("Saving connection");
  const http::AddConnectionData& data = outcome.Answer->Result.Data;
  const std::string version = imports::GetVersionByToolName(data.Tool.Name);
  auto id = repositories::AddToolSetting(data.Name, data.TenantId, agentId, data.ConnectionId,
                                         data.Tool.Name, version, "");
  if (!id) {
    spinner->Stop();
    Out() << id.error().Text() << "\n";
    EndProgram(1);
    return 0;
  }

  variables::GMode = "increment";

  auto lock = TakeRunLock(*spinner);
  if (!lock) {
    spinner->Fail(lock.error().Text());
    return finish();
  }
  auto connection = repositories::GetToolSettingsById(*id);
  if (!connection) {
    spinner->Stop();
    Out() << connection.error().Text() << "\n";
    EndProgram(1);
    return 0;
  }

  spinner->SetText("starting process");
  increment::ProcessResult result = increment::Process(*connection, true, g_services.run);
  lock->Release();
  if (result.ok) {
    spinner->Success("Connection processed successfully!");
  } else {
    spinner->Fail(result.feedback);
  }
  return finish();
}

MenuState ListConnectionsMenu() {
  std::vector<repositories::ToolSetting> connections;
  if (auto list = repositories::GetToolSettings()) {
    connections = std::move(*list);
  } else {
    Out() << list.error().Text() << "\n";
  }
  std::vector<console::TableRow> rows;
  for (const auto& c : connections) {
    rows.push_back({std::to_string(c.Id), c.Name, c.Tool, c.Version, c.IsActive ? "true" : "false",
                    c.LastUpdated});
  }
  console::PrintTable({"ID", "Name", "Tool", "Version", "Status", "Last updated"}, rows, 30);
  PressEnterToExit();
  return 0;
}

void ListEditConnection() {
  int64_t id = selectTool();
  if (id != 0 && !g_ended) actionTool(id);
}

int64_t selectTool() {
  std::vector<repositories::ToolSetting> connections;
  if (auto list = repositories::GetToolSettings()) {
    connections = std::move(*list);
  } else {
    Out() << list.error().Text() << "\n";
  }
  std::vector<std::string> labels;
  std::map<std::string, int64_t> ids;
  for (const auto& c : connections) {
    std::string label = c.Tool + " (" + c.Name + ")";
    labels.push_back(label);
    ids[label] = c.Id;  // a later connection with the same label wins
  }
  labels.push_back("Back");
  auto choice = components::Select(labels);
  if (!choice) {
    EndOnInputError(choice.error());
    return 0;
  }
  if (*choice == "Back") return 0;
  auto it = ids.find(*choice);
  return it == ids.end() ? 0 : it->second;
}

void actionTool(int64_t toolId) {
  utils::ClearConsole();
  auto choice = components::Select({"Active", "Deactived", "Sync params", "Remove", "Back"});
  if (!choice) {
    EndOnInputError(choice.error());
    return;
  }

  std::shared_ptr<console::Spinner> spinner;
  // On every way out, the spinner of this action stops.
  struct StopOnReturn {
    std::shared_ptr<console::Spinner>& s;
    ~StopOnReturn() {
      if (s) s->Stop();
    }
  } stopOnReturn{spinner};

  auto simple = [&](const std::string& text, const std::string& done, auto step) {
    spinner = StartSpinner(text, true);
    if (utils::Status s = step(); !s) {
      FatalStop(s.error().Text());
      return;
    }
    spinner->Success(done);
    PressEnterToExit();
  };

  if (*choice == "Active") {
    simple("Activating connection...", "Connection activated.",
           [&] { return repositories::ChangeStatusToolSettingById(toolId, true); });
  } else if (*choice == "Deactived") {
    simple("Deactivating connection...", "Connection deactivated.",
           [&] { return repositories::ChangeStatusToolSettingById(toolId, false); });
  } else if (*choice == "Remove") {
    simple("Removing connection...", "Connection removed.",
           [&] { return repositories::RemoveToolSettingById(toolId); });
  } else if (*choice == "Sync params") {
    IdleState::Stop();
    spinner = StartSpinner("Syncing connection...", true);
    auto lock = TakeRunLock(*spinner);
    if (!lock) {
      spinner->Fail(lock.error().Text());
      PressEnterToExit();
      IdleState::Resume();
      return;
    }
    auto connection = repositories::GetToolSettingsById(toolId);
    if (!connection) {
      FatalStop(connection.error().Text());
      return;
    }
    increment::ProcessResult result = increment::Process(*connection, true, g_services.run);
    lock->Release();
    if (result.ok) {
      spinner->Success("Connection synced with success!");
    } else {
      spinner->Fail(result.feedback);
    }
    PressEnterToExit();
    IdleState::Resume();
  } else if (*choice == "Back") {
    utils::ClearConsole();
  }
}

}  // namespace menu
