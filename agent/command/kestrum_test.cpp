// Runs the built kestrum program in temporary folders and checks what it prints and returns.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/sqlite/sqlite.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/hub/hub.h"
#include "testsupport/temp/temp.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that a started
// kestrum gets the test's environment.
extern char** environ;

namespace command {
namespace {

namespace fs = std::filesystem;

// What a finished child left behind. The status stays -1 when a signal ended it, which no exit
// status can be.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

using temp::ReadFile;

// One row of a table run by Check: standard output is compared whole, standard error only searched
// for a part.
struct Case {
  std::string name;
  bool settings;  // settings.ini in the working folder
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err_contains;  // empty: nothing on standard error
};

// The two spaces after the colon belong to the expected text, which is compared character by
// character.
const char kNotFound[] =
    "setting file not found in the path:  settings.ini\nPress enter to exit...\n";

// Keeps everything under one temporary root. The working folder is a folder inside it, and the
// captured output lies beside that folder, so it never mixes with the files kestrum creates.
class KestrumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty()) << tmp_.error();
    root_ = tmp_.path();
    work_ = root_ / "work";
    fs::create_directory(work_);
  }

  // The environment variable goes before the path fixed at compile time, so the tests can be
  // pointed at a program built elsewhere.
  static std::string Program() {
    const char* dir = std::getenv("PLV_BINARY_DIR");
    return std::string(dir != nullptr ? dir : PLV_BINARY_DIR) + "/agent/kestrum";
  }

  // The default hub address is on the loopback interface, so even a run that got as far as calling
  // the hub would not leave the machine.
  void WriteSettings(const fs::path& dir, const std::string& content =
                                              "[GLOBAL]\nURL=http://127.0.0.1:1\n[HUB]\nURL=\n"
                                              "ACTIVE=false\n") {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // child reads it.
    std::ofstream(dir / "settings.ini") << content;
  }

  // Runs kestrum with `args` in the folder `cwd`, standard input from /dev/null.
  Outcome Run(const std::vector<std::string>& args, const fs::path& cwd) {
    // Files rather than pipes: the child can't block on a full pipe while the parent only waits
    // for it. They are truncated for each run, so no output carries over.
    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
      // 126 marks a failed preparation and 127 a failed exec, apart from the 0, 1 and 2 the tests
      // expect of kestrum. _exit leaves out the exit handlers and the buffered output the child
      // inherited from the test process.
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
      // execv wants writable strings, so the pointers go to this copy, which must not change or go
      // away before the call.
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
    // Stays -1 when the count can't be read, so that differs from a table with no rows.
    int tools = -1;
    // Read-only, so looking at the database neither creates a missing one nor changes it.
    auto db = sqlite::Database::Open((dir / "import.db").string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db);
    if (!db) return {tables, tools};
    // sqlite_sequence is SQLite's own bookkeeping table for AUTOINCREMENT columns, not one of the
    // program's.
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

// In alphabetical order, because Inspect sorts by name and the lists are compared element by
// element.
const std::vector<std::string> kTables = {"clumio_running_tasks", "data_protector_running_sessions",
                                          "running_jobs", "tool_settings", "tools"};

// Runs each case in a fresh working folder.
void KestrumTest::Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An import.db left by the case before would spoil the check on whether this one created it.
    fs::remove_all(work_);
    fs::create_directory(work_);
    if (c.settings) WriteSettings(work_);
    Outcome o = Run(c.args, work_);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    // No expected text means that standard error must be empty, not that its content doesn't
    // matter.
    if (c.err_contains.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_NE(o.err.find(c.err_contains), std::string::npos) << o.err;
    }
    // import.db exists exactly when start-up got past settings.ini.
    const bool prepared = c.settings && c.status != 2;
    // Status 2 is a command line error, which ends the program before the database is made:
    // "--bogus" beside a valid settings.ini leaves no import.db.
    EXPECT_EQ(fs::exists(work_ / "import.db"), prepared);
    if (prepared) {
      auto [tables, tools] = Inspect(work_);
      EXPECT_EQ(tables, kTables);
      EXPECT_EQ(tools, 16);
    }
  }
}

// Even --version needs settings.ini and ends with 1 without it. Options work with one dash or two,
// and parsing stops at the first argument that is no option, so the "--bogus" after "extra" is not
// rejected.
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

// -h is answered after settings.ini was found, and wins over --version in either order. --help is
// answered while the options are parsed, so it works without the file and prints no "Help:" line.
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

// Options are parsed before settings.ini is looked for, so the status is 2 with or without the
// file. The message shows one dash even when two were typed.
TEST_F(KestrumTest, CommandLineErrors) {
  Check({
      {"undefined option", true, {"--bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {"undefined option first", false, {"--bogus"}, 2, "", "flag provided but not defined"},
      {"bad flag value", true, {"--debug=maybe"}, 2, "", "invalid boolean value"},
      {"missing value", true, {"--path"}, 2, "", "flag needs an argument: -path"},
  });
}

// A file that exists but can't be parsed gives another message than a missing one, with the same
// status and no database. The reason in the middle is matched loosely.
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
  // Covers both ways of giving a value, joined with "=" and as the next argument. The space in the
  // folder's name must survive as part of one argument.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--path=" + base.string(), "--version"}, {"-path", base.string(), "-version"}}) {
    Outcome o = Run(args, work_);  // the working folder has no settings.ini
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "1.5.20\n");
    EXPECT_FALSE(fs::exists(work_ / "import.db"));
    EXPECT_TRUE(fs::exists(base / "import.db"));
  }
  // Two starts have used this folder by now; 16 rows means the second one did not add the tools
  // again.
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
  // A folder of that name makes the opening fail on every system user, root included, which a mere
  // change of permissions would not.
  fs::create_directory(work_ / "import.db");  // can't be opened as a file
  Outcome o = Run({"--version"}, work_);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // The message goes to standard error behind a date and time, hence the pattern instead of a
  // fixed text.
  EXPECT_TRUE(std::regex_match(o.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                                 R"(Error configuring the database: .+\n)")))
      << o.err;
}

// import.db holds the hub's ids of the connections: the owner's alone whatever the umask, also
// when it was wider before. settings.ini is left as it is.
TEST_F(KestrumTest, StartUpKeepsImportDbOwnerOnlyAndSettingsAsTheyAre) {
  WriteSettings(work_);
  // Set explicitly, since the mode of the file just written depends on the mask the tests were
  // started with.
  ASSERT_EQ(chmod((work_ / "settings.ini").c_str(), 0644), 0);
  // The children inherit the cleared mask, so the 0600 below can only come from kestrum itself.
  const mode_t old = umask(0);
  Outcome first = Run({"--version"}, work_);
  // Widens the existing database between two starts, so the second one has to narrow it again and
  // not just create it with the right mode.
  ASSERT_EQ(chmod((work_ / "import.db").c_str(), 0666), 0);
  Outcome second = Run({"--version"}, work_);
  umask(old);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(fs::status(work_ / "import.db").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(work_ / "settings.ini").permissions(), fs::perms(0644));
  EXPECT_EQ(Inspect(work_).second, 16);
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

// One run at a time on a base folder. Real kestrum processes run an Acronis connection against
// the stand-in hub and a stand-in of the Acronis API whose first token request is held until
// the test lets it go, so that the first run is caught in the middle of its work.

using namespace std::chrono_literals;

// Holds the first request that passes through it until Open(); later ones pass at once.
class Gate {
 public:
  // The count and the flag change under the mutex. If Open() came first, the predicate already
  // holds and even the first request passes without waiting.
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    // Letting later requests through is what allows a second run to finish while the first is
    // still held.
    if (++arrived_ > 1) return;
    // Wakes WaitHeld, which waits on the same condition variable as the held request; both sides
    // therefore use predicates and notify_all.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Whether the first request has arrived (and is held, unless opened), waiting up to a bound.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    // The count never goes down, so this also succeeds when the request arrived before the call.
    // After 30 seconds without one it returns false.
    return cv_.wait_for(lock, 30s, [&] { return arrived_ > 0; });
  }
  void Open() {
    // The flag stays set, so opening a second time, as TearDown does after a test that already
    // did, changes nothing.
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// A started kestrum, its standard output and error in files; killed when still running at the
// end.
class Started {
 public:
  // Returns while the program is still running, unlike KestrumTest::Run, so a test can act on two
  // runs at the same time.
  Started(const std::string& program, const std::vector<std::string>& args,
          const std::string& out)
      : out_(out) {
    std::vector<std::string> copy = args;
    copy.insert(copy.begin(), program);
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: standard output must be the file already when
    // it is duplicated onto standard error. Output() therefore shows both streams.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    // Marks that there is no child, so that neither Wait nor the destructor acts on an unspecified
    // number.
    if (rc != 0) pid_ = -1;
  }
  ~Started() {
    // Skipped once Wait has collected the child: its number may belong to another process by then.
    // Otherwise the child is killed and collected, so none outlives the test.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadFile(out_); }
  // Leaves pid_ in place, so Wait can still collect the child and report the signal. To be called
  // before Wait has done so, while pid_ names the child.
  void Kill() { ::kill(pid_, SIGKILL); }

  // The exit status (128 + the signal when killed), or -1 when it did not end in time.
  int Wait() {
    // Polls every 5 ms instead of blocking, so a run that hangs fails its test after 60 seconds
    // rather than stopping the whole suite.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         pid_ > 0 && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The number is free for reuse from here on, so it is forgotten at once.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// Whether `pid` waits in the kernel for a file lock (a "->" line of /proc/locks), waiting up to
// a bound for it to get there.
bool WaitsForALock(pid_t pid) {
  // The blank after the number keeps process 123 from matching a line about 1234.
  const std::regex waiter("^\\d+: -> FLOCK +ADVISORY +WRITE +" + std::to_string(pid) + " ");
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    // Opened anew in each round, to read the current state of the locks.
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (std::regex_search(line, waiter)) return true;
    }
  }
  return false;
}

// Adds a hub, a product and the gate in front of the product's token request. All kestrum
// processes of a test talk to the same pair, so the hub's request list shows how their runs
// interleave.
class OneRunAtATimeTest : public KestrumTest {
 protected:
  void SetUp() override {
    // Has to come first, as it sets root_ and work_, which MakeBase and Start build on.
    KestrumTest::SetUp();
    std::string secret = ReadFile(PLV_KESTRUM_SECRET_FILE);
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    if (secret.empty()) {
      GTEST_SKIP() << "kestrum was built without a signing secret, so it cannot call the hub; "
                      "configure with -DPLV_SIGNING_SECRET_FILE=<throw-away secret file>";
    }
    auto hub = hub::StandInHub::Start(secret);
    ASSERT_TRUE(hub) << hub.error().Text();
    hub_ = std::move(*hub);
    auto product = httpfake::Server::Start();
    ASSERT_TRUE(product) << product.error().Text();
    product_ = std::move(*product);
    ServeAcronis();
    // The product must be running by now, since the address that goes to the agent as api_url is
    // known only after its start.
    hub_->SetSettings({{"api_url", product_->Url()}, {"client_id", "c"}, {"secret_key", "s"}},
                      "2024-05-01T10:00:00Z");
  }

  void TearDown() override {
    // A test that stopped at a failed check may leave a handler blocked in Pass, and joining that
    // thread would never end.
    gate_->Open();  // before the product stand-in joins its threads
  }

  // The recorded answers of the Acronis importer's tests, whatever window is asked for.
  void ServeAcronis() {
    auto file = [](const std::string& name, int status = 200) {
      httpfake::Answer a = httpfake::Answer::Status(
          status, ReadFile(fs::path(PLV_SOURCE_DIR) / "agent/imports/acronis/acronisV1/testdata" /
                           name));
      a.headers = {{"Content-Type", "application/json"}};
      return a;
    };
    // A missing parameter and an empty one both give an empty text, so the handlers need only one
    // test for "no such filter".
    auto first = [](const httpfake::RecordedRequest& r, const std::string& key) {
      auto query = httpfake::ParseQuery(r.query);
      auto it = query.find(key);
      return it == query.end() || it->second.empty() ? std::string() : it->second.front();
    };
    // The handler shares ownership of the gate, so the gate exists for as long as a request may
    // still be held in it.
    product_->On("POST", "/api/2/idp/token", [gate = gate_](const httpfake::RecordedRequest&) {
      gate->Pass();
      httpfake::Answer a = httpfake::Answer::Status(
          200, R"({"access_token":"t0k3n","expires_on":4102444800,"token_type":"bearer"})");
      a.headers = {{"Content-Type", "application/json"}};
      return a;
    });
    // A request without "after" gets the first page and one with it the second, so the importer
    // has to follow the paging to see everything. The helper lambdas are captured by value because
    // they end with this function, while the handlers go on being called.
    product_->On("GET", "/api/policy_management/v4/policies", [=](const auto& r) {
      return file(first(r, "after").empty() ? "policies_page1.json" : "policies_page2.json");
    });
    product_->On("GET", "/api/resource_management/v4/resources/[^/]+", [=](const auto& r) {
      // The id is the last segment of the path. Any id but the two recorded ones is answered with
      // 404, the case of a resource that is gone.
      const std::string id = r.path.substr(r.path.rfind('/') + 1);
      if (id == "0d2a6a38-6f0f-4d0c-9a0e-111111111111") return file("resource_srv01.json");
      if (id == "0d2a6a38-6f0f-4d0c-9a0e-222222222222") return file("resource_ws17.json");
      return file("resource_not_found.json", 404);
    });
    product_->On("GET", "/api/task_manager/v2/tasks", [=](const auto& r) {
      // The page is tested before the type, so a follow-up request gets the second page of
      // sessions whatever its filter says.
      if (!first(r, "after").empty()) return file("sessions_page2.json");
      if (first(r, "policyType") == "recovery") return file("restores.json");
      return file("sessions_page1.json");
    });
    product_->On("GET", "/api/task_manager/v2/activities",
                 [=](const auto&) { return file("activities_task103.json"); });
  }

  // A base folder with settings.ini pointing at the hub and one active Acronis connection.
  std::string MakeBase(const std::string& name) {
    const fs::path base = root_ / name;
    fs::create_directory(base);
    WriteSettings(base, "[GLOBAL]\nURL=" + hub_->Url() + "\n[HUB]\nURL=\nACTIVE=false\n");
    // This start creates import.db and fills the tools table, which the insert below reads. Run
    // returns after the program ended, so the database is not in use any more.
    EXPECT_EQ(Run({"--path=" + base.string(), "--version"}, work_).status, 0);
    auto db = sqlite::Database::Open((base / "import.db").string());
    EXPECT_TRUE(db);
    if (db) {
      // The tool's id is looked up by name in the same statement. If no tool had that name, the
      // insert would add no row and still succeed, and the runs would find no connection.
      EXPECT_TRUE(db->Exec(
          "INSERT INTO tool_settings (name, tool_id, version_name, tenant_id, agent_id, "
          "connection_id, configs, is_active, last_updated) SELECT 'Acronis tenant', id, '1', "
          "'tenant-1', 'AGENT-1', 'conn-1', '', 1, '2024-05-01 10:00:00' FROM tools "
          "WHERE name = 'Acronis Cyber Protect Cloud'"));
    }
    return base.string();
  }

  // Each run needs an output name of its own, since the file is truncated at the start.
  std::unique_ptr<Started> Start(const std::string& base, const std::string& out) {
    return std::make_unique<Started>(Program(),
                                     std::vector<std::string>{"--mode=increment", "--path=" + base},
                                     (root_ / out).string());
  }

  std::vector<std::string> HubCalls() {
    std::vector<std::string> calls;
    for (const auto& r : hub_->Requests()) calls.push_back(hub::CallName(r.call));
    return calls;
  }

  // Every upload opened, with records, none of them twice in its file; every run reported.
  void CheckUploads(size_t count) {
    for (const auto& r : hub_->RequestsOf(hub::Call::kLogs)) {
      // A report without a status counts as 0 and fails the check.
      EXPECT_EQ(r.body.value("status", 0), 1) << r.body.dump();
    }
    auto uploads = hub_->RequestsOf(hub::Call::kUpload);
    ASSERT_EQ(uploads.size(), count);
    for (const auto& u : uploads) {
      ASSERT_TRUE(u.export_file) << u.export_error;
      EXPECT_FALSE(u.export_file->job_sessions.empty());
      for (const hub::Rows* rows : {&u.export_file->job_sessions, &u.export_file->policies,
                                    &u.export_file->restore_evidences}) {
        std::set<std::map<std::string, std::string>> distinct;
        // Copied, so that the id can be dropped: it would make every row look distinct. Three rows
        // of which two agree in all else give a set of 2 against a size of 3.
        for (auto row : *rows) {
          row.erase("id");
          distinct.insert(row);
        }
        EXPECT_EQ(distinct.size(), rows->size()) << u.export_file->file_name;
      }
    }
  }

  // Returns the reason as text when the check can't be made, so comparing with "ok" shows it in
  // the test's output.
  std::string IntegrityCheck(const std::string& base) {
    auto db = sqlite::Database::Open(base + "/import.db", SQLITE_OPEN_READONLY);
    if (!db) return db.error().Text();
    auto q = db->Prepare("PRAGMA integrity_check");
    if (!q || !q->Step().value_or(false)) return "no answer";
    return q->ColumnText(0);
  }

  std::unique_ptr<hub::StandInHub> hub_;
  std::unique_ptr<httpfake::Server> product_;
  // Made together with the fixture, because SetUp already hands it to the token handler.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

const char kCompleted[] = "Operation increment completed\n";

std::string Waiting(const std::string& base) {
  return "Waiting for the run in progress in " + base + " to end...\n";
}

TEST_F(OneRunAtATimeTest, SecondRunOnTheSameBaseFolderWaitsForTheFirst) {
  const std::string base = MakeBase("base");
  auto first = Start(base, "first.out");
  ASSERT_TRUE(gate_->WaitHeld());  // the first run is at the product, holding the lock
  auto second = Start(base, "second.out");
  // Waiting for the kernel to list the second process first makes the two checks below meaningful:
  // it has printed its notice and is stopped at the lock, not merely slow to start.
  ASSERT_TRUE(WaitsForALock(second->pid())) << second->Output();
  EXPECT_EQ(second->Output(), Waiting(base));
  EXPECT_EQ(HubCalls(), std::vector<std::string>{"settings"});  // the first run's only

  gate_->Open();
  EXPECT_EQ(first->Wait(), 0) << first->Output();
  EXPECT_EQ(second->Wait(), 0) << second->Output();
  // The second run asked the hub for nothing until the first one had reported.
  EXPECT_EQ(HubCalls(), (std::vector<std::string>{"settings", "upload", "log report", "settings",
                                                  "upload", "log report"}));
  CheckUploads(2);
  EXPECT_EQ(first->Output().find("Waiting"), std::string::npos) << first->Output();
  const std::string out = second->Output();
  // Searching backwards from position 0 can match only at the start, so this means "begins with".
  EXPECT_EQ(out.rfind(Waiting(base) + "Operation increment started\n", 0), 0u) << out;
  // Starts at 1 to step over the notice at the very beginning; any other would be a repeated one.
  EXPECT_EQ(out.find("Waiting", 1), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(kCompleted)) << out;
  EXPECT_EQ(IntegrityCheck(base), "ok");
}

TEST_F(OneRunAtATimeTest, KilledRunLetsTheWaitingOneGo) {
  const std::string base = MakeBase("base");
  auto first = Start(base, "first.out");
  ASSERT_TRUE(gate_->WaitHeld());
  auto second = Start(base, "second.out");
  ASSERT_TRUE(WaitsForALock(second->pid())) << second->Output();

  // The kernel gives up a dead process's file lock, so no stale lock can stay behind to block the
  // next run.
  first->Kill();
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  // The first run's product request is still held: the second one runs all the same.
  EXPECT_EQ(second->Wait(), 0) << second->Output();
  // Each run asked for its settings, but the killed one got no further: one upload and one report,
  // both from the second run.
  EXPECT_EQ(HubCalls(), (std::vector<std::string>{"settings", "settings", "upload", "log report"}));
  CheckUploads(1);
  EXPECT_TRUE(second->Output().ends_with(kCompleted)) << second->Output();
  // The killed run had this database in its base folder too, so its state is checked after the
  // kill.
  EXPECT_EQ(IntegrityCheck(base), "ok");
}

TEST_F(OneRunAtATimeTest, RunsOnDifferentBaseFoldersDoNotWait) {
  const std::string one = MakeBase("one"), two = MakeBase("two");
  auto first = Start(one, "first.out");
  ASSERT_TRUE(gate_->WaitHeld());
  // The second run ends while the first one is still held at the product.
  auto second = Start(two, "second.out");
  EXPECT_EQ(second->Wait(), 0) << second->Output();
  EXPECT_EQ(second->Output().find("Waiting"), std::string::npos) << second->Output();
  // The first run's settings request, then all three calls of the second, which shows that it did
  // not wait for the held one.
  EXPECT_EQ(HubCalls(), (std::vector<std::string>{"settings", "settings", "upload", "log report"}));

  gate_->Open();
  EXPECT_EQ(first->Wait(), 0) << first->Output();
  // Checked after the gate was opened and the first run ended, so both runs have uploaded by now.
  CheckUploads(2);
}

TEST_F(OneRunAtATimeTest, LockThatCannotBeTakenEndsTheRunBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    // Called after MakeBase, whose own start of kestrum must still succeed. It puts something of
    // the wrong kind where the lock file or its folder belongs.
    std::function<void(const fs::path& base)> spoil;
    std::function<std::string(const std::string& base)> reason;
  } cases[] = {
      {"lock-folder",  // a folder in the lock file's place
       [](const fs::path& base) { fs::create_directories(base / "storage/.run.lock"); },
       [](const std::string& base) {
         return "open " + base + "/storage/.run.lock: is a directory";
       }},
      {"storage-file",  // a file in the storage folder's place
       [](const fs::path& base) { std::ofstream(base / "storage") << "x"; },
       [](const std::string& base) { return "mkdir " + base + "/storage: not a directory"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = MakeBase(c.name);
    c.spoil(base);
    const std::string lock = base + "/storage/.run.lock";
    const std::string reason = c.reason(base);
    Outcome o = Run({"--mode=increment", "--path=" + base}, work_);
    EXPECT_EQ(o.status, 1);
    // The output is compared whole, so no "Operation increment started" line may come before the
    // error.
    EXPECT_EQ(o.out, "Error taking the run lock " + lock + ": " + reason + "\n");
    EXPECT_EQ(o.err, "");
  }
  // Looked at once after both cases, since the hub and the product are shared: neither run may
  // have sent them anything.
  EXPECT_TRUE(hub_->Requests().empty());
  EXPECT_TRUE(product_->Requests().empty());
}

}  // namespace
}  // namespace command
