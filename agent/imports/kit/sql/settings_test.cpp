#include "agent/imports/kit/sql/settings.h"

#include <gtest/gtest.h>

#include "agent/sqlDrivers/sqlDrivers.h"

namespace kit::sql {
namespace {

TEST(ReadConfigTest, ReadsTheSevenSettings) {
  const std::map<std::string, std::string> settings = {
      {"database_instance", "SQLEXPRESS"}, {"database_host", "db.example.test"},
      {"database_port", "1433"},           {"database_name", "BEDB"},
      {"database_authentication", "windows"}, {"username", "agent"},
      {"password", "s3cret; }"},           {"api_url", "ignored"}};
  auto cfg = ReadConfig(settings);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->DatabaseInstance, "SQLEXPRESS");
  EXPECT_EQ(cfg->DatabaseHost, "db.example.test");
  EXPECT_EQ(cfg->DatabasePort, 1433);
  EXPECT_EQ(cfg->DatabaseName, "BEDB");
  EXPECT_TRUE(cfg->UseWindowsAuth);
  EXPECT_EQ(cfg->Username, "agent");
  EXPECT_EQ(cfg->Password, "s3cret; }");

  // The record is what the driver's Setup reads, field for field and kind for kind.
  const driver::Record rec = cfg->Record();
  ASSERT_EQ(rec.Fields().size(), 7u);
  const char* names[] = {"DatabaseInstance", "DatabaseHost", "DatabasePort", "DatabaseName",
                         "UseWindowsAuth",   "Username",     "Password"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(rec.Fields()[i].first, names[i]);
  EXPECT_EQ(driver::IntField(rec, "DatabasePort").value(), 1433);
  EXPECT_TRUE(driver::BoolField(rec, "UseWindowsAuth").value());
  auto ms = sqlDrivers::Get("mssql");
  ASSERT_TRUE(ms);
  EXPECT_TRUE((*ms)->Setup(rec));
}

TEST(ReadConfigTest, AuthenticationAndMissingKeys) {
  for (const char* auth : {"Windows", "WINDOWS", " windows", "sql", ""}) {
    auto cfg = ReadConfig({{"database_port", "1433"}, {"database_authentication", auth}});
    ASSERT_TRUE(cfg);
    EXPECT_FALSE(cfg->UseWindowsAuth) << auth;
  }
  auto cfg = ReadConfig({{"database_port", "1"}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DatabasePort, 1);
  EXPECT_EQ(cfg->DatabaseHost, "");
  EXPECT_EQ(cfg->Password, "");
}

// A port that is not a decimal integer ends the read (so the run, before it connects), naming
// the value it found.
TEST(ReadConfigTest, PortErrors) {
  struct Case {
    const char* port;  // nullptr: no key
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "database_port \"\" is not a decimal integer"},
      {"", "database_port \"\" is not a decimal integer"},
      {"14 33", "database_port \"14 33\" is not a decimal integer"},
      {" 1433", "database_port \" 1433\" is not a decimal integer"},
      {"0x59", "database_port \"0x59\" is not a decimal integer"},
      {"1433.0", "database_port \"1433.0\" is not a decimal integer"},
      {"-", "database_port \"-\" is not a decimal integer"},
      {"99999999999", "database_port \"99999999999\" is out of range"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> settings = {{"password", "hunter2"}};
    if (c.port) settings["database_port"] = c.port;
    auto cfg = ReadConfig(settings);
    ASSERT_FALSE(cfg) << (c.port ? c.port : "(none)");
    EXPECT_EQ(cfg.error().Text(), c.want);
  }
}

// A port is 1 to 65535 written in plain digits: a sign or a value the driver would have to
// wrap never reaches it.
TEST(ReadConfigTest, PortRange) {
  struct Case {
    const char* port;
    int want;  // 0: refused
    const char* error;
  };
  const Case cases[] = {
      {"-5", 0, "database_port \"-5\" is not a decimal integer"},
      {"+1", 0, "database_port \"+1\" is not a decimal integer"},
      {"0", 0, "database_port \"0\" is out of range"},
      {"65536", 0, "database_port \"65536\" is out of range"},
      {"70000", 0, "database_port \"70000\" is out of range"},
      {"2147483648", 0, "database_port \"2147483648\" is out of range"},
      {"1", 1, ""},
      {"65535", 65535, ""},
      {"01433", 1433, ""},
  };
  for (const auto& c : cases) {
    auto port = ParsePort(c.port);
    if (c.want == 0) {
      ASSERT_FALSE(port) << c.port;
      EXPECT_EQ(port.error().Text(), c.error);
    } else {
      ASSERT_TRUE(port) << c.port << ": " << port.error().Text();
      EXPECT_EQ(*port, c.want);
    }
  }
}

}  // namespace
}  // namespace kit::sql
