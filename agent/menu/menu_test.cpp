// The menu's flows with a scripted console against the stand-in hub.
#include "agent/menu/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/IdleState/IdleState.h"
#include "agent/database/encryption.h"
#include "agent/repositories/db.h"
#include "agent/runlock/runlock.h"
#include "testsupport/importdb/importdb.h"
#include "agent/setup/database.h"
#include "base/utils/clock.h"
#include "agent/utils/logs.h"
#include "base/utils/timefmt.h"
#include "agent/variables/variables.h"
#include "platform/console/console.h"
#include "platform/console/spinner.h"
#include "testsupport/hub/hub.h"

namespace menu {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kSecret[] = "throw-away menu test secret";
constexpr char kPressEnter[] = "Press enter to exit...\n";

// An importer that delivers nothing, or fails.
class TestExecutor final : public imports::ToolExecutor {
 public:
  mutable int calls = 0;
  std::string fail;
  utils::Status Execute(repositories::ToolSetting, const http::RetrieveConnectionParamsResponse&,
                        const std::string&, const std::string&, const utils::Zone&,
                        const imports::SendDataToServer& send) const override {
    ++calls;
    utils::MakeLog("Processing job sessions...", utils::LogLevel::Info);
    if (!fail.empty()) return utils::Fail(fail);
    return send({}, {}, {});
  }
};

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handle = repositories::DBConnection();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(setup::PrepareDatabase(*handle));

    auto started = hub::StandInHub::Start(kSecret);
    ASSERT_TRUE(started) << started.error().Text();
    hub_ = std::move(*started);
    hub_->SetSettings({{"host", "db.example"}}, "2024-05-01T10:00:00Z");
    hub_->SetActivation({{"server", "Main vault"},
                         {"tool", {{"name", "Veeam Backup"}}},
                         {"tenant_id", "tenant-9"},
                         {"connection_id", "conn-77"},
                         {"settings", {{"password", "never stored"}}}});

    saved_ = {variables::GUrl, variables::GMode, variables::CURRENT_VERSION};
    variables::GUrl = hub_->Url();
    variables::IsHubActive = false;
    variables::GMode = "none";
    variables::CURRENT_VERSION = "1.5.20";

    registry_["Veeam Backup"] =
        imports::ToolInfo{"Veeam Backup", {{"12", std::shared_ptr<const TestExecutor>(executor_)}}};
    services_.hub = &hub_client_;
    services_.run.registry = &registry_;
    services_.run.services.hub = &hub_client_;
    services_.run.services.sleeper = &sleeper_;
    services_.run.services.encryptor = &encryptor_;
    services_.exit = [this](int status) { exits_.push_back(status); };

    watchdog_ = std::thread([] { IdleState::Start(std::chrono::hours(1)); });
  }

  void TearDown() override {
    IdleState::Default().Shutdown();
    watchdog_.join();
    console::SetCurrent(console::StandardIo());
    SetServices({});
    {
      std::lock_guard<std::mutex> lock(variables::LogMutex);
      variables::LoadingFeedback.reset();
    }
    utils::ClearLogStack();
    variables::GUrl = saved_[0];
    variables::GMode = saved_[1];
    variables::CURRENT_VERSION = saved_[2];
  }

  // Runs the menu on `input`; gives what it printed on standard output.
  std::string RunMenu(const std::string& input) {
    in_.str(input);
    in_.clear();
    out_.str("");
    err_.str("");
    console::Io io;
    io.in = &in_;
    io.out = &out_;
    io.err = &err_;
    console::SetCurrent(io);
    SetServices(services_);
    MainMenu();
    return out_.str();
  }

  int64_t Store(const std::string& name, const std::string& connectionId, bool active = true) {
    auto id = repositories::AddToolSetting(name, "tenant-1", "AGENT-1", connectionId,
                                           "Veeam Backup", "12", "");
    EXPECT_TRUE(id) << id.error().Text();
    if (!active) {
      EXPECT_TRUE(repositories::ChangeStatusToolSettingById(*id, false));
    }
    return id.value_or(0);
  }

  std::vector<repositories::ToolSetting> Stored() {
    auto list = repositories::GetToolSettings();
    EXPECT_TRUE(list);
    return list.value_or(std::vector<repositories::ToolSetting>{});
  }

  std::string ErrorLog() {
    std::ifstream f(utils::LogFilePath(utils::LogLevel::Error, utils::Now().Format("2006-01-02")));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  repositories::testing::TempBase base_;
  std::unique_ptr<hub::StandInHub> hub_;
  http::HubClient hub_client_{http::HubClientOptions{.secret = kSecret}};
  utils::RecordingSleeper sleeper_;
  database::Encryptor encryptor_{kSecret, std::make_shared<database::EncryptCache>()};
  std::shared_ptr<TestExecutor> executor_ = std::make_shared<TestExecutor>();
  imports::Registry registry_;
  Services services_;
  std::vector<std::string> saved_;
  std::vector<int> exits_;
  std::thread watchdog_;
  std::istringstream in_;
  std::ostringstream out_, err_;
};

TEST_F(MenuTest, AddConnectionActivatesStoresAndRunsIt) {
  std::string out = RunMenu("Add connection\n  the-token \n\nExit\n");

  EXPECT_THAT(out, HasSubstr("Palvera import tool | " + utils::Now().Format("2006") +
                             " - Version: 1.5.20"));
  EXPECT_THAT(out, HasSubstr("Enter connection token: \n"));
  EXPECT_THAT(out, HasSubstr("✔ Connection processed successfully!\n" + std::string(kPressEnter)));
  EXPECT_THAT(out, HasSubstr("Bye!\n"));
  EXPECT_EQ(exits_, std::vector<int>{0});

  // The token went to the hub trimmed, with a new upper-case agent identifier.
  auto activations = hub_->RequestsOf(hub::Call::kActivation);
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].connection_id, "the-token");
  EXPECT_TRUE(activations[0].signature_ok);
  std::string agentId = activations[0].body.value("agent_id", "");
  EXPECT_TRUE(std::regex_match(
      agentId, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << agentId;

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Name, "Main vault");
  EXPECT_EQ(stored[0].Tool, "Veeam Backup");
  EXPECT_EQ(stored[0].Version, "12");
  EXPECT_EQ(stored[0].TenantId, "tenant-9");
  EXPECT_EQ(stored[0].ConnectionId, "conn-77");
  EXPECT_EQ(stored[0].AgentId, agentId);
  EXPECT_EQ(stored[0].Configs, "");  // the hub's settings are not kept
  EXPECT_TRUE(stored[0].IsActive);
  EXPECT_EQ(variables::GMode, "increment");

  // It ran once, through the hub.
  EXPECT_EQ(executor_->calls, 1);
  EXPECT_EQ(hub_->RequestsOf(hub::Call::kUpload).size(), 1u);
  EXPECT_EQ(hub_->RequestsOf(hub::Call::kLogs).size(), 1u);
}

TEST_F(MenuTest, AddConnectionWhoseFirstRunFailsKeepsIt) {
  executor_->fail = "the product did not answer";
  std::string out = RunMenu("Add connection\ntok\n\nExit\n");
  EXPECT_THAT(out, HasSubstr("✖ the product did not answer"));
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_TRUE(Stored()[0].IsActive);
}

TEST_F(MenuTest, EmptyTokenIsRefusedTwice) {
  std::string out = RunMenu("Add connection\n\n\nExit\n");
  EXPECT_THAT(out, HasSubstr("✖ Connection token is required.\n✖ Connection token is required.\n" +
                             std::string(kPressEnter)));
  EXPECT_TRUE(hub_->Requests().empty());
  EXPECT_TRUE(Stored().empty());
  EXPECT_THAT(ErrorLog(), HasSubstr("local.ERROR: Connection token is required."));
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(MenuTest, BlankTokenGoesToTheHubEmpty) {
  hub_->Script(hub::Call::kActivation, httpfake::Answer::Status(404, R"({"message":"no such"})"));
  std::string out = RunMenu("Add connection\n   \n\nExit\n");
  EXPECT_THAT(out, HasSubstr("✖ Connection not found. Please check the connection token.\n"));
  ASSERT_EQ(hub_->RequestsOf(hub::Call::kActivation).size(), 1u);
  EXPECT_EQ(hub_->RequestsOf(hub::Call::kActivation)[0].connection_id, "");
}

TEST_F(MenuTest, TokenOfAStoredConnection) {
  int64_t id = Store("Old vault", "conn-5");
  std::string out = RunMenu("Add connection\n conn-5\n\nExit\n");
  std::string text =
      "Connection already exists just edit it and sync params connectionId: " + std::to_string(id);
  EXPECT_THAT(out, HasSubstr("✖ " + text + "\n✖ " + text + "\n" + kPressEnter));
  EXPECT_TRUE(hub_->Requests().empty());
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_THAT(ErrorLog(), HasSubstr(text));
}

TEST_F(MenuTest, ActivationFailuresByStatus) {
  struct Case {
    int status;  // 0: the hub cannot be reached
    std::string line;
  } cases[] = {
      {401, "Unauthorized access. Please check your token or update agent."},
      {403, "Forbidden access. The connection is already in use."},
      {404, "Connection not found. Please check the connection token."},
      {400, "An unexpected error occurred. Please try again later."},
      {422, "An unexpected error occurred. Please try again later."},
      {500, "An unexpected error occurred. Please try again later."},
      {0, "An unexpected error occurred. Please try again later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    if (c.status == 0) {
      variables::GUrl = "http://127.0.0.1:1";
    } else {
      hub_->Script(hub::Call::kActivation,
                   httpfake::Answer::Status(c.status, R"({"message":"hub says no"})"));
    }
    std::string out = RunMenu("Add connection\ntok\n\nExit\n");
    EXPECT_THAT(out, HasSubstr("✖ " + c.line + "\n✖ "));  // then the error's own text
    if (c.status >= 400 && c.status < 500) {
      EXPECT_THAT(out, HasSubstr("✖ hub says no\n"));
    }
    EXPECT_THAT(out, HasSubstr(kPressEnter));
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(exits_.back(), 0);
  }
}

TEST_F(MenuTest, ActivationOfAToolThatIsNotKnownEndsTheProgram) {
  hub_->SetActivation({{"server", "x"},
                       {"tool", {{"name", "Unknown Tool"}}},
                       {"tenant_id", "t"},
                       {"connection_id", "c"}});
  std::string out = RunMenu("Add connection\ntok\n\nExit\n");
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_THAT(out, Not(HasSubstr("Bye!")));
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(executor_->calls, 0);
}

TEST_F(MenuTest, ListConnections) {
  Store("Main vault", "c1");
  Store("A server whose name is long enough to wrap", "c2", false);
  std::string out = RunMenu("List connections\n\nExit\n");
  EXPECT_THAT(out,
              HasSubstr("| ID | NAME                        | TOOL         | VERSION | STATUS |"));
  EXPECT_THAT(out,
              HasSubstr("| 1  | Main vault                  | Veeam Backup | 12      | true   |"));
  EXPECT_THAT(out,
              HasSubstr("| 2  | A server whose name is long | Veeam Backup | 12      | false  |"));
  EXPECT_THAT(out, HasSubstr("|    | enough to wrap              |"));
  EXPECT_THAT(out, HasSubstr("+\n" + std::string(kPressEnter)));
}

TEST_F(MenuTest, ActivateAndDeactivate) {
  int64_t id = Store("Main vault", "c1");
  std::string out = RunMenu(
      "Edit connection\nVeeam Backup (Main vault)\nDeactived\n\n"
      "Edit connection\nVeeam Backup (Main vault)\nActive\n\n"
      "Edit connection\nVeeam Backup (Main vault)\nDeactived\n\nExit\n");
  EXPECT_THAT(out, HasSubstr("✔ Connection deactivated. (0s)\n" + std::string(kPressEnter)));
  EXPECT_THAT(out, HasSubstr("✔ Connection activated. (0s)\n"));
  auto stored = repositories::GetToolSettingsById(id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->IsActive);
  EXPECT_TRUE(hub_->Requests().empty());
}

TEST_F(MenuTest, SyncParamsRunsEvenAnInactiveConnection) {
  int64_t id = Store("Main vault", "c1", false);
  std::string out = RunMenu("Edit connection\nVeeam Backup (Main vault)\nSync params\n\nExit\n");
  EXPECT_THAT(out, HasSubstr("✔ Connection synced with success! ("));
  EXPECT_EQ(executor_->calls, 1);
  EXPECT_EQ(hub_->RequestsOf(hub::Call::kUpload).size(), 1u);
  EXPECT_FALSE(repositories::GetToolSettingsById(id)->IsActive);
  EXPECT_EQ(variables::GMode, "none");
}

TEST_F(MenuTest, SyncParamsFailureShowsTheFeedback) {
  Store("Main vault", "c1");
  hub_->Script(hub::Call::kSettings, httpfake::Answer::Status(500, "{}"));
  std::string out = RunMenu("Edit connection\nVeeam Backup (Main vault)\nSync params\n\nExit\n");
  EXPECT_THAT(out, HasSubstr("✖ An unexpected error occurred, please check server status"));
  EXPECT_EQ(executor_->calls, 0);
  EXPECT_EQ(exits_, std::vector<int>{0});
}

// Another run holds the base folder: the sync waits with the spinner saying so, sends nothing
// meanwhile, and runs once that run has ended.
TEST_F(MenuTest, SyncParamsWaitsForTheRunInProgress) {
  Store("Main vault", "c1");
  std::filesystem::create_directories(base_.Dir() + "/storage");
  auto other = utils::LockFile(runlock::LockFilePath());
  ASSERT_TRUE(other) << other.error().Text();
  auto menu = std::async(std::launch::async, [&] {
    return RunMenu("Edit connection\nVeeam Backup (Main vault)\nSync params\n\nExit\n");
  });
  auto spinnerText = [] {
    std::lock_guard<std::mutex> lock(variables::LogMutex);
    auto spinner = std::dynamic_pointer_cast<console::Spinner>(variables::LoadingFeedback);
    return spinner ? spinner->Text() : std::string();
  };
  const std::string waiting = "Waiting for the run in progress in " + base_.Dir() + " to end...";
  bool shown = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !shown && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    shown = spinnerText() == waiting;
  }
  EXPECT_TRUE(shown) << spinnerText();
  EXPECT_TRUE(hub_->Requests().empty());
  other->Release();
  ASSERT_EQ(menu.wait_for(10s), std::future_status::ready);
  std::string out = menu.get();
  EXPECT_THAT(out, HasSubstr("✔ Connection synced with success! ("));
  EXPECT_EQ(executor_->calls, 1);
  EXPECT_EQ(hub_->RequestsOf(hub::Call::kUpload).size(), 1u);
  // The run let the lock go when it ended.
  EXPECT_TRUE(utils::TryLockFile(runlock::LockFilePath())->held());
}

TEST_F(MenuTest, SyncParamsWhoseRunLockCannotBeTaken) {
  Store("Main vault", "c1");
  std::filesystem::create_directories(base_.Dir() + "/storage/.run.lock");
  std::string out = RunMenu("Edit connection\nVeeam Backup (Main vault)\nSync params\n\nExit\n");
  const std::string lock = base_.Dir() + "/storage/.run.lock";
  EXPECT_THAT(out, HasSubstr("✖ Error taking the run lock " + lock + ": open " + lock +
                             ": is a directory"));
  EXPECT_EQ(executor_->calls, 0);
  EXPECT_TRUE(hub_->Requests().empty());
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(MenuTest, Remove) {
  Store("Main vault", "c1");
  Store("Second", "c2");
  std::string out = RunMenu("Edit connection\nVeeam Backup (Main vault)\nRemove\n\nExit\n");
  EXPECT_THAT(out, HasSubstr("✔ Connection removed. ("));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Name, "Second");
}

TEST_F(MenuTest, SameLabelLeadsToTheLaterConnection) {
  Store("Twin", "c1");
  int64_t later = Store("Twin", "c2");
  std::string out = RunMenu("Edit connection\nVeeam Backup (Twin)\nDeactived\n\nExit\n");
  EXPECT_THAT(out, HasSubstr("  Veeam Backup (Twin)\n  Veeam Backup (Twin)\n  Back\n"));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& c : stored) EXPECT_EQ(c.IsActive, c.Id != later);
}

TEST_F(MenuTest, BackAndExit) {
  Store("Main vault", "c1");
  std::string out = RunMenu(
      "Edit connection\nBack\n"
      "Edit connection\nVeeam Backup (Main vault)\nBack\nExit\n");
  EXPECT_THAT(out, Not(HasSubstr("✔")));
  EXPECT_THAT(out, Not(HasSubstr("✖")));
  EXPECT_TRUE(out.ends_with("Bye!\n")) << out;
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_TRUE(Stored()[0].IsActive);
}

TEST_F(MenuTest, InputThatEndsEndsTheProgram) {
  RunMenu("List connections\n");
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_THAT(err_.str(), HasSubstr("end of input"));
}

TEST(AgentIdTest, UpperCaseRandomVersionFour) {
  std::string a = NewAgentId(), b = NewAgentId();
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(
      a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
}

}  // namespace
}  // namespace menu
