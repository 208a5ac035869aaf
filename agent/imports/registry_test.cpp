#include "agent/imports/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace imports {
namespace {

class FakeExecutor : public ToolExecutor {
 public:
  utils::Status Execute(repositories::ToolSetting, const http::RetrieveConnectionParamsResponse&,
                        const std::string&, const std::string&, const utils::Zone&,
                        const SendDataToServer& send) const override {
    return send({}, {}, {});
  }
};

// Registration happens before the registry is first read, as at start-up; the cases below run
// in this order within one test.
TEST(RegistryTest, RegistrationThenLookups) {
  auto fake = std::make_shared<FakeExecutor>();
  EXPECT_TRUE(RegisterExecutor("Clumio", "1", fake));
  struct Bad {
    std::string tool, version, text;
  };
  const Bad bad[] = {
      {"Clumio", "1", "tool Clumio version 1 is already registered"},
      {"clumio", "1", "tool clumio is not supported"},
      {"Veeam Backup", "11", "tool Veeam Backup is served by version 12, not 11"},
  };
  for (const Bad& b : bad) {
    auto s = RegisterExecutor(b.tool, b.version, fake);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), b.text);
  }
  EXPECT_FALSE(RegisterExecutor("Avamar", "19", nullptr));

  // The registry: sixteen entries, named as their keys.
  const Registry& registry = ToolsAvailables();
  ASSERT_EQ(registry.size(), 16u);
  for (const auto& [name, info] : registry) EXPECT_EQ(info.Name, name);
  EXPECT_EQ(registry.at("Clumio").Executors.size(), 1u);
  EXPECT_TRUE(registry.at("Avamar").Executors.empty());

  auto names = GetToolNames();
  std::set<std::string> expected;
  for (const SupportedTool& t : kSupportedTools) expected.insert(std::string(t.Name));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(names.size(), 16u);

  // Version keys, whether an executor is registered or not.
  const std::pair<const char*, const char*> versions[] = {
      {"IBM Storage Protect", "8122"},
      {"Clumio", "1"},
      {"Commvault", "1132"},
      {"NetBackup", "104"},
      {"Nope", ""},
      {"veeam backup", ""},
  };
  for (const auto& [tool, version] : versions) EXPECT_EQ(GetVersionByToolName(tool), version);

  // Lookups compare exactly; a tool without importer has no executor.
  EXPECT_EQ(FindExecutor("Clumio", "1"), fake.get());
  EXPECT_EQ(FindExecutor("Clumio", "2"), nullptr);
  EXPECT_EQ(FindExecutor("clumio", "1"), nullptr);
  EXPECT_EQ(FindExecutor("Veeam Backup", "12"), nullptr);
  EXPECT_EQ(FindExecutor("Veeam Backup", "11"), nullptr);

  // Once read, the registry does not change.
  auto late = RegisterExecutor("Avamar", "19", fake);
  ASSERT_FALSE(late);
  EXPECT_TRUE(ToolsAvailables().at("Avamar").Executors.empty());
}

TEST(RegistryTest, LookupInAGivenRegistry) {
  Registry registry;
  auto fake = std::make_shared<FakeExecutor>();
  registry["Druva"] = ToolInfo{"Druva", {{"1", fake}}};
  EXPECT_EQ(FindExecutor(registry, "Druva", "1"), fake.get());
  EXPECT_EQ(FindExecutor(registry, "Druva", "2"), nullptr);
  EXPECT_EQ(FindExecutor(registry, "Avamar", "19"), nullptr);
}

}  // namespace
}  // namespace imports
