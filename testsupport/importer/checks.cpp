#include "testsupport/importer/checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/repositories/tool_settings.h"
#include "testsupport/fakesql/fakesql.h"

namespace importertest {
namespace {

std::string ReadWhole(const std::filesystem::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string LastUpdated(const Harness& h) {
  auto stored = repositories::GetToolSettingsById(h.Connection().Id);
  EXPECT_TRUE(stored) << stored.error().Text();
  return stored ? stored->LastUpdated : "";
}

std::string TestFile(const std::string& testdata, const std::string& name) {
  bool ok = false;
  std::string text = ReadWhole(std::filesystem::path(testdata) / name, ok);
  EXPECT_TRUE(ok) << "test data file " << name << " could not be read from " << testdata;
  return text;
}

std::string GoldenStatement(const std::string& testdata, const std::string& name) {
  return fakesql::Normalize(TestFile(testdata, name));
}

std::string AllFiles(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    bool ok = false;
    out += ReadWhole(it->path(), ok);
  }
  return out;
}

}  // namespace importertest
