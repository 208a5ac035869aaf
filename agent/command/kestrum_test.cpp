// Runs the built kestrum program in temporary folders and checks what it prints and returns.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "agent/sqlite/sqlite.h"
#include "testsupport/temp/temp.h"

namespace command {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

using temp::ReadFile;

struct Case {
  std::string name;
  bool settings;  // settings.ini in the working folder
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err_contains;  // empty: nothing on standard error
};

const char kNotFound[] =
    "setting file not found in the path:  settings.ini\nPress enter to exit...\n";

class KestrumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty()) << tmp_.error();
    root_ = tmp_.path();
    work_ = root_ / "work";
    fs::create_directory(work_);
  }

  static std::string Program() {
    const char* dir = std::getenv("PLV_BINARY_DIR");
    return std::string(dir != nullptr ? dir : PLV_BINARY_DIR) + "/agent/kestrum";
  }

  void WriteSettings(const fs::path& dir, const std::string& content =
                                              "[GLOBAL]\nURL=http://127.0.0.1:1\n[HUB]\nURL=\n"
                                              "ACTIVE=false\n") {
    std::ofstream(dir / "settings.ini") << content;
  }

  // Runs kestrum with `args` in the folder `cwd`, standard input from /dev/null.
  Outcome Run(const std::vector<std::string>& args, const fs::path& cwd) {
    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(126);
      int in_fd = open("/dev/null", O_RDONLY);
      int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
      dup2(in_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      std::string program = Program();
      std::vector<char*> argv{program.data()};
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    Outcome o;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    o.out = ReadFile(out);
    o.err = ReadFile(err);
    return o;
  }

  // The names of the tables, and the number of tools rows, of import.db in `dir`.
  std::pair<std::vector<std::string>, int> Inspect(const fs::path& dir) {
    std::vector<std::string> tables;
    int tools = -1;
    auto db = sqlite::Database::Open((dir / "import.db").string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db);
    if (!db) return {tables, tools};
    auto q = db->Prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
        "ORDER BY name");
    EXPECT_TRUE(q);
    while (q && q->Step().value_or(false)) tables.push_back(q->ColumnText(0));
    auto c = db->Prepare("SELECT count(*) FROM tools");
    if (c && c->Step().value_or(false)) tools = static_cast<int>(c->ColumnInt64(0));
    return {tables, tools};
  }

  void Check(const std::vector<Case>& cases);

  temp::Dir tmp_{"plv-kestrum"};
  fs::path root_;
  fs::path work_;
};

const std::vector<std::string> kTables = {"clumio_running_tasks", "data_protector_running_sessions",
                                          "running_jobs", "tool_settings", "tools"};

// Runs each case in a fresh working folder.
void KestrumTest::Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::create_directory(work_);
    if (c.settings) WriteSettings(work_);
    Outcome o = Run(c.args, work_);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    if (c.err_contains.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_NE(o.err.find(c.err_contains), std::string::npos) << o.err;
    }
    // import.db exists exactly when start-up got past settings.ini.
    const bool prepared = c.settings && c.status != 2;
    EXPECT_EQ(fs::exists(work_ / "import.db"), prepared);
    if (prepared) {
      auto [tables, tools] = Inspect(work_);
      EXPECT_EQ(tables, kTables);
      EXPECT_EQ(tools, 16);
    }
  }
}

TEST_F(KestrumTest, VersionAndModes) {
  Check({
      {"version without settings", false, {"--version"}, 1, kNotFound, ""},
      {"version", true, {"--version"}, 0, "1.5.20\n", ""},
      {"version single dash", true, {"-version=true"}, 0, "1.5.20\n", ""},
      {"mode full", true, {"--mode=full"}, 0, "", ""},
      {"mode once", true, {"-mode", "once"}, 0, "", ""},
      {"stops at a non-option", true, {"--mode=full", "extra", "--bogus"}, 0, "", ""},
  });
}

TEST_F(KestrumTest, HelpRequests) {
  Check({
      {"help", true, {"-h"}, 0, "Help:\n", "Continuously import all data as it becomes available:"},
      {"help before version",
       true,
       {"-h", "--version"},
       0,
       "Help:\n",
       "./kestrum --mode=increment"},
      {"version before help", true, {"--version", "--h"}, 0, "Help:\n", "Usage:"},
      {"help without settings", false, {"-h"}, 1, kNotFound, ""},
      {"help word", false, {"--help"}, 0, "", "-mode string"},
  });
}

TEST_F(KestrumTest, CommandLineErrors) {
  Check({
      {"undefined option", true, {"--bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {"undefined option first", false, {"--bogus"}, 2, "", "flag provided but not defined"},
      {"bad flag value", true, {"--debug=maybe"}, 2, "", "invalid boolean value"},
      {"missing value", true, {"--path"}, 2, "", "flag needs an argument: -path"},
  });
}

TEST_F(KestrumTest, UnloadableSettings) {
  WriteSettings(work_, "[GLOBAL]\nnot a key value line\n");
  Outcome o = Run({"--version"}, work_);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(std::regex_match(
      o.out, std::regex("Error opening setting file: .*\nPress enter to exit\\.\\.\\.\n")))
      << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(fs::exists(work_ / "import.db"));
}

TEST_F(KestrumTest, HelpListsTheOptions) {
  WriteSettings(work_);
  Outcome o = Run({"-h"}, work_);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Help:\n");
  EXPECT_EQ(o.err,
            "  -debug bool\n    \tDebug mode\n"
            "  -h bool\n    \tShow help and options available\n"
            "  -mode string\n    \tOperating mode (example: full, increment and once) "
            "(default \"none\")\n"
            "  -path string\n    \tPath to the setting file\n"
            "  -version bool\n    \tShow version\n"
            "\nUsage:\n\nContinuously import all data as it becomes available:\n"
            "./kestrum --mode=increment\n\n");
}

TEST_F(KestrumTest, PathOptionTakesPrecedence) {
  const fs::path base = root_ / "base folder";
  fs::create_directory(base);
  WriteSettings(base);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--path=" + base.string(), "--version"}, {"-path", base.string(), "-version"}}) {
    Outcome o = Run(args, work_);  // the working folder has no settings.ini
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "1.5.20\n");
    EXPECT_FALSE(fs::exists(work_ / "import.db"));
    EXPECT_TRUE(fs::exists(base / "import.db"));
  }
  EXPECT_EQ(Inspect(base).second, 16);

  // A settings.ini in the working folder is not used either.
  WriteSettings(work_);
  const fs::path empty = root_ / "empty";
  fs::create_directory(empty);
  Outcome o = Run({"--path=" + empty.string(), "--version"}, work_);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "setting file not found in the path:  " + (empty / "settings.ini").string() +
                       "\nPress enter to exit...\n");
  EXPECT_FALSE(fs::exists(work_ / "import.db"));
}

TEST_F(KestrumTest, DatabaseFailureIsAFatalStop) {
  WriteSettings(work_);
  fs::create_directory(work_ / "import.db");  // can't be opened as a file
  Outcome o = Run({"--version"}, work_);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(std::regex_match(o.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                 R"(Error configuring the database: .+\n)")))
      << o.err;
}

TEST_F(KestrumTest, IncrementWithoutConnectionsAndMenuWithoutInput) {
  WriteSettings(work_);
  // No connection yet: the increment pass has nothing to run.
  Outcome inc = Run({"--mode=increment"}, work_);
  EXPECT_EQ(inc.status, 0);
  EXPECT_EQ(inc.out, "Operation increment started\nOperation increment completed\n");
  // The menu waits for an answer; with no input left it ends instead of looping.
  Outcome menu = Run({}, work_);
  EXPECT_EQ(menu.status, 1);
  EXPECT_NE(menu.err.find("end of input"), std::string::npos) << menu.err;
}

}  // namespace
}  // namespace command
