#include "base/utils/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/utils/clock.h"
#include "base/utils/timefmt.h"
#include "testsupport/temp/temp.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

using temp::ReadFile;
using temp::WriteFile;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty()) << tmp_.error();
    dir_ = tmp_.path();
  }
  temp::Dir tmp_{"plv-files"};
  fs::path dir_;
};

TEST(FileNamesTest, UniqueFileNameAndGetFilePath) {
  auto clock = std::make_shared<FakeClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1746107109)));
  ScopedGlobalClock scoped(clock);
  SetLocalZone(Zone::Fixed("", 0));
  EXPECT_EQ(UniqueFileName("palvera"), "palvera_2025-05-01_13-45-09_");
  ResetLocalZone();
  EXPECT_EQ(GetFilePath("storage/Veeam Backup/12/7", "palvera_x_"),
            "storage/Veeam Backup/12/7/palvera_x_.db");
  EXPECT_EQ(GetFilePath("a/./b/", "f"), "a/b/f.db");
  EXPECT_EQ(GetFilePath("", "f"), "f.db");
}

TEST_F(FilesTest, CopyFileCopiesEveryByteAndReportsTheFailingStep) {
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteFile(dir_ / "src.bin", content);
  WriteFile(dir_ / "dst.bin", std::string(300000, 'x'));  // emptied first
  ASSERT_TRUE(CopyFile((dir_ / "src.bin").string(), (dir_ / "dst.bin").string()));
  EXPECT_EQ(ReadFile(dir_ / "dst.bin"), content);

  auto missing = CopyFile((dir_ / "nope").string(), (dir_ / "out").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir_ / "nope").string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  auto bad_dst = CopyFile((dir_ / "src.bin").string(), (dir_ / "no" / "out").string());
  ASSERT_FALSE(bad_dst);
  EXPECT_EQ(bad_dst.error().Text(),
            "open " + (dir_ / "no" / "out").string() + ": no such file or directory");
}

TEST_F(FilesTest, CopyDirCopiesFilesNotSubFolders) {
  fs::create_directories(dir_ / "work" / "sub");
  fs::permissions(dir_ / "work", fs::perms(0750));
  WriteFile(dir_ / "work" / "a.db", "A");
  WriteFile(dir_ / "work" / "b.txt", "B");
  WriteFile(dir_ / "work" / "sub" / "c", "C");

  std::string target = (dir_ / "copy" / "Tool").string();
  ASSERT_TRUE(CopyDir((dir_ / "work").string(), target));
  EXPECT_EQ(ReadFile(fs::path(target) / "a.db"), "A");
  EXPECT_EQ(ReadFile(fs::path(target) / "b.txt"), "B");
  EXPECT_FALSE(fs::exists(fs::path(target) / "sub"));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
}

TEST_F(FilesTest, CopyDirOfOnlySubFoldersAndOfAMissingFolder) {
  fs::create_directories(dir_ / "work" / "only");
  ASSERT_TRUE(CopyDir((dir_ / "work").string(), (dir_ / "t").string()));
  EXPECT_TRUE(fs::is_directory(dir_ / "t"));
  EXPECT_TRUE(fs::is_empty(dir_ / "t"));

  auto missing = CopyDir((dir_ / "gone").string(), (dir_ / "t2").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "stat " + (dir_ / "gone").string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "t2"));
}

TEST_F(FilesTest, MkdirAllNeverMakesFoldersWritableByOthers) {
  mode_t old = umask(0);
  auto made = MkdirAll((dir_ / "x" / "y").string(), 0777);
  umask(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(fs::status(dir_ / "x").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir_ / "x" / "y").permissions(), fs::perms(0755));
  EXPECT_TRUE(MkdirAll((dir_ / "x" / "y").string(), 0777));  // already there
  WriteFile(dir_ / "file", "");
  EXPECT_FALSE(MkdirAll((dir_ / "file" / "z").string(), 0777));
}

TEST(PressEnterToExitTest, PromptsAndReadsOneLine) {
  std::istringstream in("yes\nmore\n");
  std::ostringstream out;
  EXPECT_EQ(PressEnterToExit(in, out).value_or(""), "yes\n");
  EXPECT_EQ(out.str(), "Press enter to exit...\n");
  EXPECT_EQ(PressEnterToExit(in, out).value_or(""), "more\n");
  EXPECT_FALSE(PressEnterToExit(in, out));  // end of input ends the wait too
}

}  // namespace
}  // namespace utils
