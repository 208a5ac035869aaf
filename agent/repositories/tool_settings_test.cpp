#include "agent/repositories/tool_settings.h"

#include <gtest/gtest.h>

#include <regex>

#include "agent/repositories/db.h"
#include "testsupport/importdb/importdb.h"
#include "agent/setup/database.h"
#include "agent/sqlite/sqlite.h"

namespace repositories {
namespace {

class ToolSettingsTest : public testing::PreparedDbTest {
 protected:
  // Runs raw SQL on the test's import.db.
  void Sql(const std::string& sql) {
    auto db = sqlite::Database::Open(base_.DbPath());
    ASSERT_TRUE(db);
    auto s = db->Exec(sql);
    ASSERT_TRUE(s) << s.error().Text();
  }
};

TEST_F(ToolSettingsTest, EmptyTableGivesEmptyList) {
  auto list = GetToolSettings();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
}

TEST_F(ToolSettingsTest, AddThenReadBack) {
  auto id = AddToolSetting("srv", "tenant", "agent", "conn-1", "Veeam Backup", "12", "");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_GT(*id, 0);

  auto got = GetToolSettingsById(*id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Id, *id);
  EXPECT_EQ(got->Name, "srv");
  EXPECT_EQ(got->TenantId, "tenant");
  EXPECT_EQ(got->AgentId, "agent");
  EXPECT_EQ(got->ConnectionId, "conn-1");
  EXPECT_EQ(got->Configs, "");
  EXPECT_EQ(got->Tool, "Veeam Backup");
  EXPECT_EQ(got->Version, "12");
  EXPECT_TRUE(got->IsActive);
  EXPECT_TRUE(
      std::regex_match(got->LastUpdated, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
      << got->LastUpdated;

  auto by_conn = GetToolSettingByConnectionId("conn-1");
  ASSERT_TRUE(by_conn);
  EXPECT_EQ(*by_conn, *got);
  auto list = GetToolSettings();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), *got);
}

TEST_F(ToolSettingsTest, ValuesAreBoundNotPasted) {
  const std::string evil = "x'); DROP TABLE tools; --";
  auto id = AddToolSetting(evil, evil, evil, evil, "Avamar", "19", evil);
  ASSERT_TRUE(id) << id.error().Text();
  auto got = GetToolSettingByConnectionId(evil);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Name, evil);
  EXPECT_EQ(got->Configs, evil);
  EXPECT_TRUE(GetToolByName("Avamar"));
}

TEST_F(ToolSettingsTest, UnknownToolInsertsNothing) {
  auto id = AddToolSetting("srv", "t", "a", "c", "veeam backup", "12", "");
  ASSERT_FALSE(id);
  EXPECT_TRUE(IsNoRows(id.error()));
  auto list = GetToolSettings();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(ToolSettingsTest, MissingRowsGiveNoRowsError) {
  for (auto r : {GetToolSettingsById(42), GetToolSettingByConnectionId("nope")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsNoRows(r.error()));
    EXPECT_EQ(r.error().Text(), "sql: no rows in result set");
  }
  auto tool = GetToolByName("Nope");
  ASSERT_FALSE(tool);
  EXPECT_TRUE(IsNoRows(tool.error()));
}

TEST_F(ToolSettingsTest, RowWithoutToolIsInvisible) {
  Sql("INSERT INTO tool_settings (name, tool_id, version_name, tenant_id, agent_id, "
      "connection_id, configs, is_active, last_updated) VALUES ('orphan', '9999', '1', 't', 'a', "
      "'c-orphan', '', 1, '2024-01-01 00:00:00')");
  auto list = GetToolSettings();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto got = GetToolSettingByConnectionId("c-orphan");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNoRows(got.error()));
}

TEST_F(ToolSettingsTest, UpdatesAndRemove) {
  auto a = AddToolSetting("a", "t", "ag", "same", "Clumio", "1", "");
  auto b = AddToolSetting("b", "t", "ag", "same", "Druva", "1", "");
  ASSERT_TRUE(a && b);
  // Two connections may share a connection id; the first stored wins.
  auto first = GetToolSettingByConnectionId("same");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Id, *a);

  ASSERT_TRUE(ChangeStatusToolSettingById(*a, false));
  ASSERT_TRUE(LastUpdatedChange(*a, "2024-05-06 07:08:09"));
  auto got = GetToolSettingsById(*a);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->IsActive);
  EXPECT_EQ(got->LastUpdated, "2024-05-06 07:08:09");

  ASSERT_TRUE(RemoveToolSettingById(*a));
  EXPECT_TRUE(RemoveToolSettingById(*a));  // gone already: no error
  EXPECT_TRUE(ChangeStatusToolSettingById(12345, true));
  auto list = GetToolSettings();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Id, *b);
}

TEST(ToolSettingsNoDatabaseTest, MissingBaseFolderFails) {
  testing::TempBase base;
  variables::GPATH = base.Dir() + "/does/not/exist";
  auto list = GetToolSettings();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Text(), "");
  variables::GPATH = base.Dir();
}

}  // namespace
}  // namespace repositories
