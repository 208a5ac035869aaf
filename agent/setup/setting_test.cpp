#include "agent/setup/setting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/importdb/importdb.h"

namespace setup {
namespace {

TEST(SettingTest, ActiveValues) {
  for (const char* v :
       {"1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    EXPECT_TRUE(IsActiveValue(v)) << v;
  }
  for (const char* v : {"", "0", "Y", "false", "no", "tRUE", "oN", "2", " true"}) {
    EXPECT_FALSE(IsActiveValue(v)) << v;
  }
}

class LoadSettingsTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& content) {
    std::string path = base_.Dir() + "/settings.ini";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  repositories::testing::TempBase base_;
};

TEST_F(LoadSettingsTest, ReadsTheThreeKeys) {
  struct Case {
    std::string content;
    std::string global, hub;
    bool active;
  };
  const Case cases[] = {
      {"[GLOBAL]\nURL=https://hub.example/api\n[HUB]\nURL = https://up.example\nACTIVE=y\n",
       "https://hub.example/api", "https://up.example", true},
      {"[GLOBAL]\nURL=https://hub.example\n", "https://hub.example", "", false},  // no HUB
      {"[GLOBAL]\nURL=\n[HUB]\nACTIVE=Y\n", "", "", false},
      {"[HUB]\nACTIVE=true\n[global]\nurl=lower\n", "", "", true},  // names are case-sensitive
      {"; comment\n\n[GLOBAL]\nTIME_TO_PULLING=30\nURL=u\n", "u", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto s = LoadSettings(Write(c.content));
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->GlobalUrl, c.global);
    EXPECT_EQ(s->HubUrl, c.hub);
    EXPECT_EQ(s->HubActive, c.active);
  }
}

TEST_F(LoadSettingsTest, UnloadableFiles) {
  auto bad = LoadSettings(Write("[GLOBAL]\nURL=x\nthis line has no equals sign\n"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("invalid line 3"), std::string::npos) << bad.error().Text();

  auto unclosed = LoadSettings(Write("[GLOBAL\nURL=x\n"));
  EXPECT_FALSE(unclosed);

  // A line the reader would cut is refused rather than read short.
  const std::string url = "https://hub.example/" + std::string(200, 'a') + "?x=1";
  auto long_line = LoadSettings(Write("[GLOBAL]\nURL=" + url + "\n"));
  ASSERT_FALSE(long_line);
  EXPECT_NE(long_line.error().Text().find("line 2 is longer than 197 bytes"), std::string::npos)
      << long_line.error().Text();
  const std::string longest = std::string(193, 'b');  // "URL=" and this: 197 bytes
  auto fits = LoadSettings(Write("[GLOBAL]\r\nURL=" + longest + "\r\n"));
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->GlobalUrl, longest);

  std::filesystem::create_directory(base_.Dir() + "/dir.ini");
  auto dir = LoadSettings(base_.Dir() + "/dir.ini");
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Text().find("dir.ini"), std::string::npos) << dir.error().Text();
}

TEST_F(LoadSettingsTest, MissingFile) {
  EXPECT_TRUE(SettingFileMissing(base_.Dir() + "/settings.ini"));
  Write("");
  EXPECT_FALSE(SettingFileMissing(base_.Dir() + "/settings.ini"));
  EXPECT_FALSE(SettingFileMissing(base_.Dir()));
}

}  // namespace
}  // namespace setup
