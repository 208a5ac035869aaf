#include "platform/names/names.h"

#include <gtest/gtest.h>

namespace names {
namespace {

TEST(NamesTest, TablesHoldThePublishedLiterals) {
  EXPECT_EQ(kLinux.agent, "kestrum");
  EXPECT_EQ(kLinux.updater, "refresco");
  EXPECT_EQ(kLinux.downloadFolder, "/Linux/X64/");
  EXPECT_EQ(InstallFolder(kLinux), "/opt/Palvera");
  EXPECT_EQ(AgentInWorkingFolder(kLinux), "./kestrum");
  EXPECT_EQ(PublishedAgentPath(kLinux), "/Linux/X64/kestrum");

  EXPECT_EQ(kWindows.agent, "kestrum.exe");
  EXPECT_EQ(kWindows.updater, "refresco.exe");
  EXPECT_EQ(kWindows.downloadFolder, "/Windows/X64/");
  EXPECT_EQ(kWindows.programFiles, "C:\\Program Files (x86)");
  EXPECT_EQ(kWindows.installFolderName, "Palvera");
  EXPECT_EQ(InstallFolder(kWindows), "C:\\Program Files (x86)\\Palvera");
  EXPECT_EQ(AgentInWorkingFolder(kWindows), ".\\kestrum.exe");
  EXPECT_EQ(PublishedAgentPath(kWindows), "/Windows/X64/kestrum.exe");

  EXPECT_EQ(&Current(), &kLinux);
}

TEST(NamesTest, JoinPathCleansByPlatformRules) {
  struct Case {
    const Platform* platform;
    std::string folder, name, want;
  };
  const Case cases[] = {
      {&kLinux, "/opt/Palvera", "kestrum", "/opt/Palvera/kestrum"},
      {&kLinux, "/opt/Palvera/", "kestrum", "/opt/Palvera/kestrum"},
      {&kLinux, "/opt//Palvera/./", "kestrum", "/opt/Palvera/kestrum"},
      {&kLinux, "/opt/x/../Palvera", "kestrum", "/opt/Palvera/kestrum"},
      {&kLinux, "/install dir with blanks", "kestrum", "/install dir with blanks/kestrum"},
      {&kLinux, "rel/dir", "kestrum", "rel/dir/kestrum"},
      {&kLinux, "../up", "kestrum", "../up/kestrum"},
      {&kLinux, "/..", "kestrum", "/kestrum"},
      {&kLinux, ".", "kestrum", "kestrum"},
      {&kLinux, "", "kestrum", "kestrum"},
      {&kLinux, "a", "..", "."},
      {&kLinux, "", "", ""},
      {&kWindows, "C:\\Program Files (x86)\\Palvera", "kestrum.exe",
       "C:\\Program Files (x86)\\Palvera\\kestrum.exe"},
      {&kWindows, "C:/Program Files (x86)/Palvera/", "kestrum.exe",
       "C:\\Program Files (x86)\\Palvera\\kestrum.exe"},
      {&kWindows, "C:\\a\\..\\b\\.", "kestrum.exe", "C:\\b\\kestrum.exe"},
      {&kWindows, "D:", "", "D:."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(*c.platform, c.folder, c.name), c.want)
        << "folder=" << c.folder << " name=" << c.name;
  }
}

}  // namespace
}  // namespace names
