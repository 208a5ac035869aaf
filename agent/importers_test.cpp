#include "agent/importers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "agent/imports/registry.h"

namespace {

// The registry that kestrum starts with: every importer of this build is found under its tool
// name and version key, and no other tool has an executor.
TEST(ImportersTest, EveryBuiltImporterIsRegistered) {
  RegisterImporters();
  const std::set<std::pair<std::string, std::string>> built = {
      {"Acronis Cyber Protect Cloud", "1"},
      {"Arcserve UDP", "9"},
      {"Avamar", "19"},
      {"Aws Backup", "1"},
      {"Azure Backup", "1"},
      {"Backup Exec", "24"},
      {"Clumio", "1"},
      {"Commvault", "1132"},
      {"Data Protector", "10"},
      {"Dell NetWorker", "3"},
      {"Druva", "1"},
      {"IBM Storage Protect", "8122"},
      {"NetBackup", "104"},
      {"Oracle Cloud Infrastructure", "1"},
      {"SQL Native Backup", "1"},
      {"Veeam Backup", "12"},
  };
  for (const auto& [tool, version] : built) {
    EXPECT_NE(imports::FindExecutor(tool, version), nullptr) << tool << " " << version;
  }
  std::set<std::pair<std::string, std::string>> registered;
  for (const auto& [name, info] : imports::ToolsAvailables()) {
    for (const auto& [version, executor] : info.Executors) {
      if (executor != nullptr) registered.emplace(name, version);
    }
  }
  EXPECT_EQ(registered, built);
}

}  // namespace
