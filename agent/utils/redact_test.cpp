#include "agent/utils/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/utils/logs.h"
#include "agent/variables/variables.h"
#include "testsupport/temp/temp.h"

namespace utils {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RedactTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetSecrets(); }
  void TearDown() override { ForgetSecrets(); }
};

// A secret is found in each form a request carries it in.
TEST_F(RedactTest, EveryFormOfASecret) {
  AddSecret("p@ss word/\"x\"&<y>");
  AddBasicSecret("backup-admin", "hunter22");
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"password=p@ss word/\"x\"&<y> end", "password=[redacted] end"},
      // JSON-escaped, as our writer and most products write it.
      {R"({"password":"p@ss word/\"x\"\u0026\u003cy\u003e"})", R"({"password":"[redacted]"})"},
      // An echoed JSON body quoted again as a JSON text.
      {R"("{\"password\":\"p@ss word/\\\"x\\\"\\u0026\\u003cy\\u003e\"}")",
       R"("{\"password\":\"[redacted]\"}")"},
      // Form-encoded (blank as "+") and percent-encoded (blank as "%20").
      {"password=p%40ss+word%2F%22x%22%26%3Cy%3E&a=1", "password=[redacted]&a=1"},
      {"/login/p%40ss%20word%2F%22x%22%26%3Cy%3E", "/login/[redacted]"},
      // Base64 of the secret alone, and the Basic value of the pair.
      {"pw=cEBzcyB3b3JkLyJ4IiY8eT4=", "pw=[redacted]"},
      {"Authorization: Basic YmFja3VwLWFkbWluOmh1bnRlcjIy\r\n", "Authorization: Basic [redacted]\r\n"},
      {"hunter22 hunter22", "[redacted] [redacted]"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.text), c.want) << c.text;
}

TEST_F(RedactTest, ShortSecretsLongestFirstAndForgetting) {
  AddSecret("abc");  // too short to search
  AddSecret("");
  AddSecret("token");
  AddSecret("token-with-tail");
  EXPECT_EQ(Redact("abc token token-with-tail"), "abc [redacted] [redacted]");
  ForgetSecrets();
  EXPECT_EQ(Redact("token-with-tail"), "token-with-tail");
  {
    SecretScope scope;
    AddSecret("scoped-secret");
    EXPECT_EQ(Redact("scoped-secret"), "[redacted]");
  }
  EXPECT_EQ(Redact("scoped-secret"), "scoped-secret");
}

// Tasks of an importer add tokens while others log.
TEST_F(RedactTest, ParallelTasks) {
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string token = "token-" + std::to_string(t) + "-" + std::to_string(i);
        AddSecret(token);
        EXPECT_EQ(Redact("a " + token + " b"), "a [redacted] b");
      }
    });
  }
  for (auto& t : tasks) t.join();
}

// The run log redacts before it keeps or writes anything.
TEST_F(RedactTest, RunLogNeverHoldsASecret) {
  temp::Dir dir;
  ASSERT_FALSE(dir.path().empty()) << dir.error();
  const std::string saved = variables::GPATH;
  variables::GPATH = dir.path();
  ClearLogStack();
  AddSecret("s3cr3t-value");
  MakeLog("login failed: s3cr3t-value", LogLevel::Error);
  AddLog("echo s3cr3t-value", LogLevel::Warning);
  std::vector<std::string> messages;
  for (const auto& l : variables::LogStack) messages.push_back(l.Message);
  EXPECT_THAT(messages, ::testing::ElementsAre("login failed: [redacted]", "echo [redacted]"));
  std::string files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/storage/logs")) {
    files += temp::ReadFile(e.path().string());
  }
  EXPECT_THAT(files, HasSubstr("login failed: [redacted]"));
  EXPECT_THAT(files, Not(HasSubstr("s3cr3t")));
  ClearLogStack();
  variables::GPATH = saved;
}

}  // namespace
}  // namespace utils
