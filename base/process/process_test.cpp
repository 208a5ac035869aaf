#include "base/process/process.h"
#include "testsupport/temp/temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace process {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty()) << tmp_.error();
    dir_ = tmp_.path();
  }

  // A small script written into the test folder, executable.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  temp::Dir tmp_{"plv_process"};
  fs::path dir_;
};

TEST_F(ProcessTest, PassesArgumentsVerbatimAndCapturesStdout) {
  std::string prog = Script("p",
                            "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
                            "echo to-stderr >&2\n");
  auto out = Output({prog, {"--path=/a dir/with blanks", "$(id)", "*", "; echo x"}});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "[--path=/a dir/with blanks][$(id)][*][; echo x]");
}

TEST_F(ProcessTest, StdinIsEndOfInput) {
  std::string prog = Script("p", "if read line; then echo got; else echo eof; fi\n");
  auto out = Output({prog, {}});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "eof\n");
}

TEST_F(ProcessTest, BigOutputOnBothStreamsDoesNotBlock) {
  std::string prog = Script("p",
                            "head -c 1048576 /dev/zero | tr '\\0' o\n"
                            "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                            "head -c 1048576 /dev/zero | tr '\\0' o\n");
  auto done = process::Run({prog, {}}, Options{.keepStderr = 10});
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->out.size(), 2u * 1048576u);
  EXPECT_EQ(done->out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(done->err, "eeeeeeeeee");
  EXPECT_EQ(done->exitCode, 0);
}

TEST_F(ProcessTest, EndStatesReadLikeProcessStateTexts) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"exit 0\n", ""},
      {"echo partial; exit 1\n", "exit status 1"},
      {"exit 42\n", "exit status 42"},
      {"kill -KILL $$\n", "signal: killed"},
      {"kill -TERM $$\n", "signal: terminated"},
  };
  for (const Case& c : cases) {
    auto out = Output({Script("p", c.body), {}});
    if (c.want.empty()) {
      EXPECT_TRUE(out) << c.body;
      continue;
    }
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().Text(), c.want);
    EXPECT_NE(out.error().As<ExitError>(), nullptr);
  }
  auto done = process::Run({Script("p", "echo partial; exit 1\n"), {}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out, "partial\n");
  EXPECT_EQ(done->exitCode, 1);
}

TEST_F(ProcessTest, StartFailuresNameTheProgram) {
  std::string plain = (dir_ / "not-executable").string();
  std::ofstream(plain) << "data";
  ::chmod(plain.c_str(), 0644);
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string program, want;
  };
  std::vector<Case> cases = {
      {(dir_ / "missing").string(),
       "fork/exec " + (dir_ / "missing").string() + ": no such file or directory"},
      {"", "exec: no command"},
      // A bare name is never searched for in PATH.
      {"sh", "fork/exec sh: no such file or directory"},
  };
  if (!root) cases.push_back({plain, "fork/exec " + plain + ": permission denied"});
  for (const Case& c : cases) {
    auto out = Output({c.program, {}});
    ASSERT_FALSE(out) << c.program;
    EXPECT_EQ(out.error().Text(), c.want);
    EXPECT_EQ(out.error().As<ExitError>(), nullptr);
  }
}

TEST_F(ProcessTest, RelativeProgramIsFoundFromTheWorkingFolder) {
  Script("agent", "echo here\n");
  auto old = fs::current_path();
  fs::current_path(dir_);
  auto out = Output({"./agent", {}});
  fs::current_path(old);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "here\n");
}

TEST_F(ProcessTest, OnlyStandardDescriptorsReachTheChild) {
  int opened = ::open("/dev/null", O_RDONLY);
  int leaked = ::fcntl(opened, F_DUPFD, 60);  // not close-on-exec
  ::close(opened);
  ASSERT_GE(leaked, 60);
  auto out = Output({Script("p", "ls /proc/self/fd | sort -n | tr '\\n' ' '\n"), {}});
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->find(" " + std::to_string(leaked) + " "), std::string::npos) << *out;
  EXPECT_EQ(out->rfind("0 1 2 ", 0), 0u) << *out;
}

}  // namespace
}  // namespace process
