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

TEST_F(FilesTest, MakeOwnerOnlyCreatesAndNarrowsToOwnerReadWrite) {
  // Made here: 0600 under any umask, also one that would take the owner's own bits.
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    const fs::path made = dir_ / ("made-" + std::to_string(mask));
    mode_t old = umask(mask);
    auto st = MakeOwnerOnly(made.string(), true);
    umask(old);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(fs::status(made).permissions(), fs::perms(0600)) << mask;
  }
  // There already: the bits beyond 0600 go, the content stays, nothing is added.
  struct Case {
    mode_t before, after;
  };
  for (const Case& c : {Case{0644, 0600}, Case{0777, 0600}, Case{0604, 0600}, Case{0600, 0600},
                        Case{0400, 0400}, Case{02640, 0600}}) {
    const fs::path file = dir_ / "there";
    WriteFile(file, "kept");
    ASSERT_EQ(chmod(file.c_str(), c.before), 0);
    for (bool create : {true, false}) {
      ASSERT_TRUE(MakeOwnerOnly(file.string(), create));
      EXPECT_EQ(fs::status(file).permissions(), fs::perms(c.after)) << std::oct << c.before;
    }
    EXPECT_EQ(ReadFile(file), "kept");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    fs::remove(file);
  }
  // Missing without `create`: stays missing. A folder is left as it is.
  ASSERT_TRUE(MakeOwnerOnly((dir_ / "absent").string(), false));
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  fs::create_directory(dir_ / "folder");
  fs::permissions(dir_ / "folder", fs::perms(0755));
  ASSERT_TRUE(MakeOwnerOnly((dir_ / "folder").string(), true));
  EXPECT_EQ(fs::status(dir_ / "folder").permissions(), fs::perms(0755));
  auto no_parent = MakeOwnerOnly((dir_ / "no" / "x").string(), true);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().Text(),
            "open " + (dir_ / "no" / "x").string() + ": no such file or directory");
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
