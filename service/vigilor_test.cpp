// The built programs: the shipped vigilor started from a console, and its test build (install
// folder, syslog socket and interval from the environment) under a stand-in service manager
// that is a notify socket of the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/process/process_testing.h"

namespace {

using namespace service::testing;
using ::testing::HasSubstr;

const std::string kBin = PLV_BINARY_DIR;

TEST(Vigilor, UnderServiceManagerReportsReadyAndStopsOnSigterm) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract notify socket" : "notify socket path");
    TempDir dir;
    WriteFile(dir.path() + "/settings.ini", "[GLOBAL]\nTIME_TO_PULLING = 30\n");
    Listener notify(dir.path(), "notify.sock", abstract);
    Listener syslog(dir.path(), "log.sock", false);
    Child child(kBin + "/service/vigilor_testbuild",
                {"NOTIFY_SOCKET=" + notify.address(), "VIGILOR_TEST_INSTALL_FOLDER=" + dir.path(),
                 "VIGILOR_TEST_SYSLOG_SOCKET=" + syslog.address()},
                dir.path() + "/stdout.txt");
    EXPECT_EQ(notify.Receive(), "READY=1");
    child.Signal(SIGTERM);
    EXPECT_EQ(notify.Receive(), "STOPPING=1");
    EXPECT_EQ(child.Wait(), 0);
    auto logs = syslog.LogsUntil([](const std::string& m) { return m == "Service is stopping"; });
    EXPECT_THAT(logs, ::testing::ElementsAre("Service is stopping"));
    EXPECT_EQ(ReadFile(dir.path() + "/stdout.txt"), "");
  }
}

TEST(Vigilor, TicksRunUpdaterAndLogItsOutput) {
  TempDir dir;
  WriteFile(dir.path() + "/settings.ini", "[GLOBAL]\nTIME_TO_PULLING = 30\n");
  WriteFile(dir.path() + "/refresco", "#!/bin/sh\nprintf 'updated with %s\\n' \"$*\"\n", true);
  Listener notify(dir.path(), "notify.sock", false);
  Listener syslog(dir.path(), "log.sock", false);
  Child child(kBin + "/service/vigilor_testbuild",
              {"NOTIFY_SOCKET=" + notify.address(), "VIGILOR_TEST_INSTALL_FOLDER=" + dir.path(),
               "VIGILOR_TEST_SYSLOG_SOCKET=" + syslog.address(), "VIGILOR_TEST_PERIOD_MS=50"},
              dir.path() + "/stdout.txt");
  ASSERT_EQ(notify.Receive(), "READY=1");
  auto logs = syslog.LogsUntil([](const std::string& m) { return m.rfind("Result: ", 0) == 0; });
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "Executing increment operation...");
  EXPECT_EQ(logs.back(), "Result: updated with --path=" + dir.path() + "\n");
}

TEST(Vigilor, ConsoleStartWritesServiceFailedAndExitsZero) {
  TempDir dir;
  // The shipped program: its install folder is fixed, so only the last line is certain.
  {
    Child child(kBin + "/service/vigilor", {}, dir.path() + "/shipped.txt");
    EXPECT_EQ(child.Wait(), 0);
    const std::string out = ReadFile(dir.path() + "/shipped.txt");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    const std::size_t prev = out.rfind('\n', out.size() - 2);
    const std::string last = out.substr(prev == std::string::npos ? 0 : prev + 1);
    EXPECT_THAT(last, ::testing::StartsWith("Palvera Agent Monitor.error(1): Service failed: "));
  }
  // With settings in place the failure is the only line.
  WriteFile(dir.path() + "/settings.ini", "[GLOBAL]\nTIME_TO_PULLING = 30\n");
  Child child(kBin + "/service/vigilor_testbuild", {"VIGILOR_TEST_INSTALL_FOLDER=" + dir.path()},
              dir.path() + "/test.txt");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(ReadFile(dir.path() + "/test.txt"),
            "Palvera Agent Monitor.error(1): Service failed: not started by the service manager: "
            "NOTIFY_SOCKET is not set\n");
}

TEST(Vigilor, UnusableNotifySocketEndsWithStatusOne) {
  TempDir dir;
  Child child(kBin + "/service/vigilor", {"NOTIFY_SOCKET=relative.sock"}, dir.path() + "/out.txt");
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(ReadFile(dir.path() + "/out.txt"), "");
}

}  // namespace
