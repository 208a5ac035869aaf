#include "agent/utils/logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/utils/clock.h"
#include "base/utils/timefmt.h"
#include "agent/variables/variables.h"
#include "testsupport/temp/temp.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

using temp::ReadFile;

class RecordingFeedback : public variables::Feedback {
 public:
  void SetText(const std::string& text) override { calls.push_back("text:" + text); }
  void Fail(const std::string& text) override { calls.push_back("fail:" + text); }
  std::vector<std::string> calls;
};

// A base folder of its own, a fixed clock (2024-03-05 23:59:58 at UTC-03:00) and local zone.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty()) << tmp_.error();
    base_ = tmp_.path();
    variables::GPATH = base_.string();
    clock_ = std::make_shared<FakeClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1709693998)));
    SetGlobalClock(clock_);
    SetLocalZone(Zone::Fixed("", -3 * 3600));
    ClearLogStack();
  }
  void TearDown() override {
    ClearLogStack();
    variables::LoadingFeedback.reset();
    ResetLocalZone();
    SetGlobalClock(nullptr);
    variables::GPATH.clear();
  }
  fs::path LogFile(std::string_view name) { return base_ / "storage" / "logs" / name; }

  temp::Dir tmp_{"plv-logs"};
  fs::path base_;
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(LogsTest, MakeLogWritesTheDaysFileAndTheList) {
  MakeLog("Processing policies...", utils::LogLevel::Info);
  MakeLog("two\nlines", utils::LogLevel::Warning);
  MakeLog("boom", utils::LogLevel::Error);
  MakeLog("details", utils::LogLevel::Debug);

  EXPECT_EQ(ReadFile(LogFile("log_info_2024-03-05.txt")),
            "[2024-03-05 23:59:58] local.INFO: Processing policies...\n");
  EXPECT_EQ(ReadFile(LogFile("log_warning_2024-03-05.txt")),
            "[2024-03-05 23:59:58] local.WARNING: two\nlines\n");
  EXPECT_EQ(ReadFile(LogFile("log_error_2024-03-05.txt")),
            "[2024-03-05 23:59:58] local.ERROR: boom\n");
  EXPECT_EQ(ReadFile(LogFile("log_debug_2024-03-05.txt")),
            "[2024-03-05 23:59:58] local.DEBUG: details\n");
  EXPECT_EQ(LogFilePath(utils::LogLevel::Info, "2024-03-05"), LogFile("log_info_2024-03-05.txt").string());

  ASSERT_EQ(variables::LogStack.size(), 3u);  // debug is not kept for the hub
  EXPECT_EQ(variables::LogStack[0].Date, "2024-03-05 23:59:58");
  EXPECT_EQ(variables::LogStack[0].Severity, 1);
  EXPECT_EQ(variables::LogStack[1].Severity, 2);
  EXPECT_EQ(variables::LogStack[1].Message, "two\nlines");
  EXPECT_EQ(variables::LogStack[2].Severity, 3);

  // The next local day starts new files.
  clock_->Advance(std::chrono::seconds(2));
  MakeLog("after midnight", utils::LogLevel::Info);
  EXPECT_TRUE(fs::exists(LogFile("log_info_2024-03-06.txt")));
  EXPECT_EQ(ReadFile(LogFile("log_info_2024-03-05.txt")).find("after"), std::string::npos);
}

TEST_F(LogsTest, WithoutBaseFolderTheWorkingFolderIsUsed) {
  fs::path old = fs::current_path();
  fs::current_path(base_);
  variables::GPATH.clear();
  MakeLog("here", utils::LogLevel::Info);
  fs::current_path(old);
  EXPECT_TRUE(fs::exists(LogFile("log_info_2024-03-05.txt")));
}

TEST_F(LogsTest, NewFoldersAndFilesAreNeverWritableByOthers) {
  mode_t old = umask(0);
  MakeLog("x", utils::LogLevel::Info);
  umask(old);
  EXPECT_EQ(fs::status(base_ / "storage").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(base_ / "storage" / "logs").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(LogFile("log_info_2024-03-05.txt")).permissions(), fs::perms(0600));
}

TEST_F(LogsTest, SpinnerGetsInfoAndWarningAsTextAndErrorAsFailure) {
  auto feedback = std::make_shared<RecordingFeedback>();
  variables::LoadingFeedback = feedback;
  MakeLog("a", utils::LogLevel::Info);
  MakeLog("b", utils::LogLevel::Warning);
  MakeLog("c", utils::LogLevel::Error);
  MakeLog("d", utils::LogLevel::Debug);
  EXPECT_EQ(feedback->calls, (std::vector<std::string>{"text:a", "text:b", "fail:c"}));
}

TEST_F(LogsTest, AddLogKeepsOneEntryPerMessageAndSeverity) {
  AddLog("Job type not defined: x", utils::LogLevel::Warning);
  AddLog("Job type not defined: x", utils::LogLevel::Warning);
  AddLog("Job type not defined: x", utils::LogLevel::Error);
  MakeLog("seen", utils::LogLevel::Warning);
  AddLog("seen", utils::LogLevel::Warning);
  MakeLog("seen", utils::LogLevel::Warning);  // MakeLog always adds
  ASSERT_EQ(variables::LogStack.size(), 4u);
  // AddLog writes no file.
  EXPECT_EQ(ReadFile(LogFile("log_warning_2024-03-05.txt")),
            "[2024-03-05 23:59:58] local.WARNING: seen\n"
            "[2024-03-05 23:59:58] local.WARNING: seen\n");

  // After the list is emptied the same message is recorded again, also when the list was
  // emptied without ClearLogStack.
  ClearLogStack();
  AddLog("Job type not defined: x", utils::LogLevel::Warning);
  EXPECT_EQ(variables::LogStack.size(), 1u);
  variables::LogStack.clear();
  AddLog("Job type not defined: x", utils::LogLevel::Warning);
  EXPECT_EQ(variables::LogStack.size(), 1u);
}

TEST_F(LogsTest, AddLogFromParallelTasks) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) AddLog("value " + std::to_string(i % 50), utils::LogLevel::Warning);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(variables::LogStack.size(), 50u);
}

TEST_F(LogsTest, RemoveLogDeletesTodaysFileAndToleratesAMissingOne) {
  MakeLog("x", utils::LogLevel::Info);
  MakeLog("y", utils::LogLevel::Error);
  RemoveLog(utils::LogLevel::Info);
  EXPECT_FALSE(fs::exists(LogFile("log_info_2024-03-05.txt")));
  EXPECT_TRUE(fs::exists(LogFile("log_error_2024-03-05.txt")));
  RemoveLog(utils::LogLevel::Info);  // already gone: not a failure
  clock_->Advance(std::chrono::seconds(5));
  RemoveLog(utils::LogLevel::Error);  // a new day: no file yet
  EXPECT_TRUE(fs::exists(LogFile("log_error_2024-03-05.txt")));
}

using LogsDeathTest = LogsTest;

TEST(LogLevelTest, TextFormsNameTheFilesAndSeverities) {
  EXPECT_EQ(LevelName(LogLevel::Info), "info");
  EXPECT_EQ(LevelName(LogLevel::Warning), "warning");
  EXPECT_EQ(LevelName(LogLevel::Error), "error");
  EXPECT_EQ(LevelName(LogLevel::Debug), "debug");
}

TEST_F(LogsDeathTest, FileThatCannotBeOpenedOrRemovedIsAFatalStop) {
  fs::create_directories(LogFile("log_info_2024-03-05.txt"));  // a folder in the file's place
  EXPECT_EXIT(MakeLog("m", utils::LogLevel::Info), ::testing::ExitedWithCode(1),
              "failed opening file: open .*log_info_2024-03-05.txt: is a directory");
  EXPECT_EXIT(RemoveLog(utils::LogLevel::Info), ::testing::ExitedWithCode(1),
              "failed removing file: remove .*log_info_2024-03-05.txt: is a directory");
}

}  // namespace
}  // namespace utils
