#include "base/utils/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "testsupport/temp/temp.h"

extern char** environ;

namespace utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()) << tmp_.error(); }
  temp::Dir tmp_{"plv-lock"};
  std::string path_ = tmp_.File("run.lock");
};

TEST_F(FileLockTest, TwoOpensOfOneFileContend) {
  auto first = LockFile(path_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->held());
  EXPECT_EQ(first->path(), path_);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = TryLockFile(path_);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->held());

  first->Release();
  EXPECT_FALSE(first->held());
  auto third = TryLockFile(path_);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->held());
  // Moving hands the lock over; it is let go only once.
  FileLock moved = std::move(*third);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(TryLockFile(path_)->held());
}

TEST_F(FileLockTest, WaitsForTheHolderAndSaysSoOnlyWhenItMustWait) {
  bool waited = false;
  auto first = LockFile(path_, [&] { waited = true; });
  ASSERT_TRUE(first);
  EXPECT_FALSE(waited);

  std::promise<void> waiting;
  auto second = std::async(std::launch::async, [&] {
    return LockFile(path_, [&] { waiting.set_value(); });
  });
  ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
  // It waits while the first one holds the lock...
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  first->Release();
  // ...and takes it once the first one let go.
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto taken = second.get();
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_TRUE(taken->held());
}

// The kernel takes the lock back from a killed holder, and a started program does not inherit
// it.
TEST_F(FileLockTest, ProcessesAndTheirEnd) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_FALSE(TryLockFile(path_)->held());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  auto lock = TryLockFile(path_);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->held());

  pid_t child = -1;
  char sleep_path[] = "/bin/sleep", arg[] = "30";
  char* argv[] = {sleep_path, arg, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  lock->Release();
  EXPECT_TRUE(TryLockFile(path_)->held()) << "the started program holds the lock";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(FileLockTest, ErrorsNameTheFile) {
  fs::create_directory(tmp_.File("folder.lock"));
  temp::WriteFile(tmp_.File("plain"), "x");
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {tmp_.File("folder.lock"), "open " + tmp_.File("folder.lock") + ": is a directory"},
      {tmp_.File("missing/run.lock"),
       "open " + tmp_.File("missing/run.lock") + ": no such file or directory"},
      {tmp_.File("plain/run.lock"), "open " + tmp_.File("plain/run.lock") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool waited = false;
    auto lock = LockFile(c.path, [&] { waited = true; });
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().Text(), c.text);
    EXPECT_FALSE(waited);
    auto tried = TryLockFile(c.path);
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace utils
