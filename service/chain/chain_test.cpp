// vigilor -> refresco -> agent, all as built programs: the monitor (a short test interval,
// under a stand-in service manager) starts the updater from the install folder, the updater
// reads a stand-in download area over HTTPS on loopback, installs the published agent and runs
// it; the agent's output reaches the service's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/process/process_testing.h"
#include "testsupport/downloadarea/downloadarea.h"

namespace {

using namespace service::testing;

std::string AgentScript(const std::string& version, const std::string& name) {
  return "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  --version) echo " +
         version +
         " ;;\n"
         "  --mode=increment) printf 'increment by " +
         name +
         "\\nconnections: 0\\n' ;;\n"
         "  *) exit 3 ;;\n"
         "esac\n";
}

TEST(Chain, MonitorStartsUpdaterWhichUpdatesAndRunsTheAgent) {
  TempDir root;
  const std::string install = root.path() + "/install";
  fs::create_directories(install);
  auto area = downloadarea::DownloadArea::Start(root.path());
  ASSERT_TRUE(area) << area.error().Text();

  WriteFile(install + "/settings.ini",
            "[GLOBAL]\nURL = https://hub.invalid\nTIME_TO_PULLING = 30\n");
  WriteFile(install + "/kestrum", AgentScript("1.5.20", "old"), true);
  fs::copy_file(REFRESCO_TESTVARIANT, install + "/refresco");
  fs::permissions(install + "/refresco", fs::perms::owner_all);
  // The first pass finds no version file and fails; the next one updates.
  (*area)->Set("version.txt", httpfake::Answer::Status(500));

  Listener notify(root.path(), "notify.sock", true);
  Listener syslog(root.path(), "log.sock", false);
  Child child(VIGILOR_TESTBUILD,
              {"NOTIFY_SOCKET=" + notify.address(), "VIGILOR_TEST_INSTALL_FOLDER=" + install,
               "VIGILOR_TEST_SYSLOG_SOCKET=" + syslog.address(), "VIGILOR_TEST_PERIOD_MS=100",
               "PLV_UPDATE_ROOT_URL=" + (*area)->RootURL(),
               "PLV_UPDATE_PUBLIC_KEY_FILE=" + (*area)->PublicKeyFile(),
               "PLV_UPDATE_CA_FILE=" + (*area)->CaFile()},
              root.path() + "/stdout.txt");
  ASSERT_EQ(notify.Receive(), "READY=1");

  auto failed = syslog.LogsUntil(
      [](const std::string& m) { return m.rfind("Error trying to execute command", 0) == 0; });
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back(), "Error trying to execute command to update: exit status 1");

  const std::string fresh = AgentScript("1.5.21", "new");
  (*area)->Publish("1.5.21", fresh);
  (*area)->SetVersionFile("1.5.21\n");
  auto logs = syslog.LogsUntil([](const std::string& m) { return m.rfind("Result: ", 0) == 0; });
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "Executing increment operation...");
  EXPECT_EQ(logs.back(), "Result: increment by new\nconnections: 0\n\n");
  EXPECT_EQ(ReadFile(install + "/kestrum"), fresh);

  child.Signal(SIGTERM);
  EXPECT_EQ(notify.Receive(), "STOPPING=1");
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
