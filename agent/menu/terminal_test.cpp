// The real kestrum program in a real terminal (tmux), against the stand-in hub: add a
// connection with a token, see it in the list, leave.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/process/process.h"
#include "testsupport/hub/hub.h"
#include "testsupport/temp/temp.h"

namespace menu {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kTmux[] = "/usr/bin/tmux";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string Kestrum() {
  const char* dir = std::getenv("PLV_BINARY_DIR");
  return std::string(dir != nullptr ? dir : PLV_BINARY_DIR) + "/agent/kestrum";
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTmux)) GTEST_SKIP() << "tmux is not installed";
    secret_ = std::string(PLV_KESTRUM_SECRET_FILE).empty() ? "" : ReadFile(PLV_KESTRUM_SECRET_FILE);
    if (secret_.empty()) {
      GTEST_SKIP() << "kestrum was built without a signing secret, so it cannot call the hub; "
                      "configure with -DPLV_SIGNING_SECRET_FILE=<throw-away secret file>";
    }
    auto dir = temp::Dir::Create();
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<temp::Dir>(std::move(*dir));
    auto started = hub::StandInHub::Start(secret_);
    ASSERT_TRUE(started) << started.error().Text();
    hub_ = std::move(*started);
    hub_->SetActivation({{"server", "Terminal vault"},
                         {"tool", {{"name", "Veeam Backup"}}},
                         {"tenant_id", "tenant-5"},
                         {"connection_id", "conn-tmux"},
                         {"settings", nlohmann::json::object()}});
    // The first run of the new connection ends at the settings call, whatever importers this
    // build registers.
    hub_->Script(hub::Call::kSettings, httpfake::Answer::Status(500, "{}"));
    std::ofstream(dir_->File("settings.ini"))
        << "[GLOBAL]\nURL=" << hub_->Url() << "\n[HUB]\nURL=\nACTIVE=false\n";
    std::random_device rd;
    socket_ = "plv-menu-" + std::to_string(getpid()) + "-" + std::to_string(rd());
  }

  void TearDown() override {
    if (!socket_.empty()) (void)Tmux({"kill-server"});
  }

  process::Completion Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", socket_, "-f", "/dev/null"});
    auto done = process::Run({kTmux, args}, {.keepStderr = 4096});
    EXPECT_TRUE(done) << done.error().Text();
    return done.value_or(process::Completion{});
  }

  std::string Screen() { return Tmux({"capture-pane", "-p", "-t", "menu"}).out; }

  // Waits until the screen shows `text`; gives the screen.
  std::string WaitFor(const std::string& text) {
    std::string screen;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      screen = Screen();
      if (screen.find(text) != std::string::npos) return screen;
    }
    ADD_FAILURE() << "the screen never showed \"" << text << "\"; it shows:\n" << screen;
    return screen;
  }

  void Keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", "menu"});
    Tmux(keys);
  }
  void Type(const std::string& text) { Tmux({"send-keys", "-t", "menu", "-l", text}); }

  std::string secret_;
  std::unique_ptr<temp::Dir> dir_;
  std::unique_ptr<hub::StandInHub> hub_;
  std::string socket_;
};

TEST_F(TerminalTest, AddAConnectionListItAndLeave) {
  std::string command = "'" + Kestrum() + "' --path='" + dir_->path() +
                        "'; echo \"kestrum ended with status $?\"; sleep 60";
  auto started = Tmux({"new-session", "-d", "-s", "menu", "-x", "200", "-y", "50", command});
  ASSERT_EQ(started.exitCode, 0) << started.err;

  std::string screen = WaitFor("> Add connection");
  EXPECT_THAT(screen, HasSubstr("Palvera import tool | "));
  EXPECT_THAT(screen, HasSubstr("Please select an option"));

  Keys({"Enter"});
  WaitFor("Enter connection token:");
  Type("tmux-token");
  Keys({"Enter"});
  screen = WaitFor("Press enter to exit...");
  EXPECT_THAT(screen, HasSubstr("An unexpected error occurred, please check server status"));
  auto activations = hub_->RequestsOf(hub::Call::kActivation);
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].connection_id, "tmux-token");
  EXPECT_TRUE(activations[0].signature_ok);

  Keys({"Enter"});
  WaitFor("> Add connection");
  // Typing filters the list; Enter takes the one left.
  Type("list");
  WaitFor("> List connections");
  Keys({"Enter"});
  screen = WaitFor("Press enter to exit...");
  EXPECT_THAT(screen, HasSubstr("| ID | NAME           | TOOL         | VERSION | STATUS |"));
  EXPECT_THAT(screen, HasSubstr("| 1  | Terminal vault | Veeam Backup | 12      | true   |"));

  Keys({"Enter"});
  WaitFor("> Add connection");
  Keys({"Down", "Down", "Down"});
  WaitFor("> Exit");
  Keys({"Enter"});
  screen = WaitFor("kestrum ended with status 0");
  EXPECT_THAT(screen, HasSubstr("Bye!"));

  // The terminal is back in its usual mode: typed text is echoed again.
  Type("echoed-again");
  WaitFor("echoed-again");
}

}  // namespace
}  // namespace menu
