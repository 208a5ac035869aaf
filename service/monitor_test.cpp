#include "service/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process/process.h"
#include "testsupport/temp/temp.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

class RecordingLogger final : public svc::Logger {
 public:
  utils::Status Error(std::uint32_t eventId, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu_);
    ids_.push_back(eventId);
    messages_.push_back(message);
    return {};
  }
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  std::vector<std::uint32_t> Ids() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::uint32_t> ids_;
  std::vector<std::string> messages_;
};

// A ticker that ticks when the test says so.
struct FakeTickerState {
  std::mutex mu;
  std::chrono::nanoseconds period{0};
  std::function<void()> onTick;
  bool started = false;
  bool stopped = false;
  void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    period = std::chrono::nanoseconds(0);
    onTick = nullptr;
    started = stopped = false;
  }
};

class FakeTicker final : public Ticker {
 public:
  explicit FakeTicker(std::shared_ptr<FakeTickerState> s) : s_(std::move(s)) {}
  void Start(std::chrono::nanoseconds period, std::function<void()> onTick) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->period = period;
    s_->onTick = std::move(onTick);
    s_->started = true;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stopped = true;
  }

 private:
  std::shared_ptr<FakeTickerState> s_;
};

// A runner whose runs last until the test releases them.
class GateRunner {
 public:
  utils::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) {
    std::unique_lock<std::mutex> lock(mu_);
    calls_.push_back({program, args});
    const int me = static_cast<int>(calls_.size());
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= me; });
    return std::string("output ") + std::to_string(me) + "\n";
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return static_cast<int>(calls_.size()) >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(calls_.size());
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> CallList() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls_;
  int released_ = 0;
};

class FakeManager final : public svc::Manager {
 public:
  utils::Result<bool> isService = false;
  utils::Error openError;
  utils::Error runError;
  std::shared_ptr<RecordingLogger> eventLog = std::make_shared<RecordingLogger>();
  std::string openedSource;

  utils::Result<bool> IsService() override { return isService; }
  utils::Result<std::unique_ptr<svc::Logger>> OpenEventLog(const std::string& source) override {
    openedSource = source;
    if (openError) return utils::Fail(openError);
    // The test keeps its own reference to the log.
    struct Forward final : svc::Logger {
      std::shared_ptr<RecordingLogger> to;
      utils::Status Error(std::uint32_t id, const std::string& m) override {
        return to->Error(id, m);
      }
    };
    auto f = std::make_unique<Forward>();
    f->to = eventLog;
    return std::unique_ptr<svc::Logger>(std::move(f));
  }
  utils::Status Run(const std::string&, svc::Handler&) override {
    return utils::ToStatus(runError);
  }
};

// Captures what the program writes to its standard output.
class CapturedOut {
 public:
  CapturedOut() : f_(std::tmpfile()) {}
  ~CapturedOut() { std::fclose(f_); }
  std::FILE* get() { return f_; }
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* f_;
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty()) << tmp_.error();
    dir_ = tmp_.path();
    platform = Platform{};
    platform.manager = &manager_;
    platform.installFolder = dir_;
    platform.updaterName = "refresco";
    platform.out = out_.get();
    platform.newTicker = [s = ticker_] { return std::make_unique<FakeTicker>(s); };
    platform.run = [g = gate_](const std::string& p, const std::vector<std::string>& a) {
      return g->Run(p, a);
    };
    minutes = 0;
    elog = log_;
    myAppPath = dir_;
    agentPath = dir_ + "/refresco";
  }
  void TearDown() override {
    elog.reset();
    platform = Platform{};
  }

  void WriteSettings(const std::string& content) {
    std::ofstream(dir_ + "/settings.ini") << content;
  }

  // Runs Execute on a thread of its own, as a dispatcher does.
  void StartExecute() {
    executor_ = std::thread([this] {
      agentService handler;
      exit_ = handler.Execute({"Palvera Agent Monitor"}, requests_, statuses_);
    });
  }
  void Push(svc::Cmd cmd) { requests_.Push(svc::ChangeRequest{cmd}); }
  void Tick() {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lock(ticker_->mu);
      f = ticker_->onTick;
    }
    ASSERT_TRUE(f) << "the ticker was not started";
    f();
  }
  bool WaitTickerStarted() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(ticker_->mu);
        if (ticker_->started) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Join() {
    if (executor_.joinable()) executor_.join();
  }
  std::vector<svc::State> States() {
    std::vector<svc::State> states;
    while (auto s = statuses_.TryPop()) states.push_back(s->state);
    return states;
  }

  temp::Dir tmp_{"vigilor-test"};
  std::string dir_;
  FakeManager manager_;
  CapturedOut out_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<FakeTickerState> ticker_ = std::make_shared<FakeTickerState>();
  std::shared_ptr<GateRunner> gate_ = std::make_shared<GateRunner>();
  svc::Requests requests_;
  svc::Statuses statuses_;
  std::thread executor_;
  svc::ExitCode exit_{true, 99};
};

// ---- the interval -------------------------------------------------------------------------------

TEST_F(MonitorTest, IntervalFromSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: the key is missing
    int64_t wantMinutes;
  };
  const Case cases[] = {
      {"30", "30", 30},
      {"plus 30", "+30", 30},
      {"5", "5", 15},
      {"0", "0", 15},
      {"minus 10", "-10", 15},
      {"abc", "abc", 15},
      {"empty", "", 15},
      {"missing", std::nullopt, 15},
      {"16", "16", 16},
      {"120", "120", 120},
      {"500", "500", 120},
      {"25 digits", "1234567890123456789012345", 120},
      {"minus 25 digits", "-1234567890123456789012345", 15},
      {"trailing junk", "30m", 15},
      {"spaces around", "  45  ", 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ini = "[HUB]\nURL = https://hub.example\nTIME_TO_PULLING = 99\n[GLOBAL]\nURL = x\n";
    if (c.value) ini += "TIME_TO_PULLING = " + *c.value + "\n";
    WriteSettings(ini);
    minutes = 7;
    ASSERT_TRUE(setup());

    ticker_->Reset();
    StartExecute();
    ASSERT_TRUE(WaitTickerStarted());
    Push(svc::Cmd::Stop);
    Join();
    EXPECT_EQ(minutes, c.wantMinutes);
    std::lock_guard<std::mutex> lock(ticker_->mu);
    EXPECT_EQ(ticker_->period, std::chrono::minutes(c.wantMinutes));
  }
}

TEST(ParseMinutes, SaturatesAndRejects) {
  EXPECT_EQ(ParseMinutes("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseMinutes("9223372036854775808"), INT64_MAX);
  EXPECT_EQ(ParseMinutes("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseMinutes("-9223372036854775809"), INT64_MIN);
  EXPECT_EQ(ParseMinutes("99999999999999999999x"), 0);
  EXPECT_EQ(ParseMinutes("-"), 0);
  EXPECT_EQ(ParseMinutes("+"), 0);
  EXPECT_EQ(ParseMinutes("1e3"), 0);
  EXPECT_EQ(ParseMinutes("0x20"), 0);
  EXPECT_EQ(ParseMinutes("--5"), 0);
}

// ---- setup
// -----------------------------------------------------------------------------------------

TEST_F(MonitorTest, SetupWithoutSettingsFile) {
  minutes = 0;
  ASSERT_TRUE(setup());
  const std::string path = dir_ + "/settings.ini";
  EXPECT_EQ(out_.Text(), "setting file not found in the path:  " + path +
                             "\nPalvera Agent Monitor.error(1): setting file not found in the "
                             "path: " +
                             path + "\n");
  EXPECT_EQ(minutes, 0);
  EXPECT_EQ(myAppPath, dir_);
  EXPECT_EQ(agentPath, dir_ + "/refresco");
}

TEST_F(MonitorTest, SetupWithUnreadableSettings) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* wantText;
  };
  const Case cases[] = {
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "read "},
      {"bad syntax",
       [](const std::string& p) { std::ofstream(p) << "[GLOBAL\nTIME_TO_PULLING=30\n"; },
       "syntax error on line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/settings.ini";
    fs::remove_all(path);
    c.make(path);
    auto log = std::make_shared<RecordingLogger>();
    manager_.isService = true;
    manager_.eventLog = log;
    minutes = 0;
    ASSERT_TRUE(setup());
    EXPECT_EQ(minutes, 0);
    ASSERT_EQ(log->Messages().size(), 1u);
    EXPECT_THAT(log->Messages()[0], ::testing::StartsWith("Error opening setting file: "));
    EXPECT_THAT(log->Messages()[0], HasSubstr(c.wantText));
    EXPECT_THAT(log->Ids(), ElementsAre(1u));
  }
  EXPECT_EQ(out_.Text(), "");  // as a service nothing goes to the console
}

TEST_F(MonitorTest, SetupChoosesLoggerAndFailsWhenPlatformCannot) {
  WriteSettings("[GLOBAL]\nTIME_TO_PULLING=20\n");
  manager_.isService = true;
  ASSERT_TRUE(setup());
  EXPECT_EQ(manager_.openedSource, "Palvera Agent Monitor");
  EXPECT_EQ(minutes, 20);
  errorHandler("hello");
  EXPECT_THAT(manager_.eventLog->Messages(), ElementsAre("hello"));
  EXPECT_EQ(out_.Text(), "");

  manager_.isService = false;
  ASSERT_TRUE(setup());
  errorHandler("on the console");
  EXPECT_EQ(out_.Text(), "Palvera Agent Monitor.error(1): on the console\n");

  manager_.isService = utils::Fail("cannot tell");
  auto st = setup();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cannot tell");

  manager_.isService = true;
  manager_.openError = utils::Error("no event source");
  st = setup();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no event source");
}

TEST_F(MonitorTest, RunServiceLogsDispatcherFailure) {
  elog = std::make_shared<svc::ConsoleLogger>("Palvera Agent Monitor", out_.get());
  manager_.runError = utils::Error("not started by the service manager");
  runService();
  EXPECT_EQ(out_.Text(),
            "Palvera Agent Monitor.error(1): Service failed: not started by the service manager\n");
}

// ---- the loop
// -------------------------------------------------------------------------------------

TEST_F(MonitorTest, StatesInOrderAndNoRunAtStart) {
  StartExecute();
  ASSERT_TRUE(WaitTickerStarted());
  Push(svc::Cmd::Stop);
  Join();
  EXPECT_EQ(gate_->Calls(), 0);
  EXPECT_THAT(States(),
              ElementsAre(svc::State::StartPending, svc::State::Running, svc::State::StopPending));
  EXPECT_THAT(log_->Messages(), ElementsAre("Service is stopping"));
  EXPECT_THAT(log_->Ids(), ElementsAre(1u));
  EXPECT_TRUE(ticker_->stopped);
  EXPECT_FALSE(exit_.serviceSpecific);
  EXPECT_EQ(exit_.code, 0u);
}

TEST_F(MonitorTest, RunningStateAcceptsStopAndShutdown) {
  StartExecute();
  Push(svc::Cmd::Shutdown);  // shutdown stops the service as stop does
  Join();
  auto first = statuses_.TryPop();
  auto second = statuses_.TryPop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->state, svc::State::Running);
  EXPECT_EQ(second->accepts, svc::kAcceptStop | svc::kAcceptShutdown);
}

TEST_F(MonitorTest, TickRunsUpdaterWithPathArgument) {
  StartExecute();
  ASSERT_TRUE(WaitTickerStarted());
  Tick();
  ASSERT_TRUE(gate_->WaitEntered(1));
  gate_->Release();
  Push(svc::Cmd::Stop);
  Join();
  auto calls = gate_->CallList();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, dir_ + "/refresco");
  EXPECT_THAT(calls[0].second, ElementsAre("--path=" + dir_));
  EXPECT_THAT(log_->Messages(), ElementsAre("Executing increment operation...",
                                            "Result: output 1\n", "Service is stopping"));
}

TEST_F(MonitorTest, RealUpdaterOutcomes) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no program at all
    std::string want;
  };
  const Case cases[] = {
      {"success keeps the whole output",
       "printf 'first line\\r\\nsecond line\\n\\n'; echo oops >&2",
       "Result: first line\r\nsecond line\n\n"},
      {"exit status 1", "echo partial; exit 1",
       "Error trying to execute command to update: exit status 1"},
      {"missing program", nullptr, "Error trying to execute command to update: "},
  };
  // The real runner; the gate only tells when a run has begun.
  platform.run = [g = gate_](const std::string& p, const std::vector<std::string>& a) {
    g->Release();
    (void)g->Run(p, a);
    return process::Output(process::Command{p, a});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(agentPath);
    if (c.script) {
      std::ofstream(agentPath) << "#!/bin/sh\n" << c.script << "\n";
      fs::permissions(agentPath, fs::perms::owner_all);
    }
    auto log = std::make_shared<RecordingLogger>();
    elog = log;
    ticker_->Reset();
    StartExecute();
    ASSERT_TRUE(WaitTickerStarted());
    Tick();
    ASSERT_TRUE(gate_->WaitEntered(static_cast<int>(&c - cases) + 1));
    Push(svc::Cmd::Stop);
    Join();
    auto messages = log->Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Executing increment operation...");
    if (c.script) {
      EXPECT_EQ(messages[1], c.want);
    } else {
      EXPECT_THAT(messages[1], ::testing::StartsWith(c.want));
      EXPECT_GT(messages[1].size(), c.want.size());
    }
    EXPECT_EQ(messages[2], "Service is stopping");
  }
}

TEST_F(MonitorTest, StopDuringRunWaitsForTheUpdater) {
  StartExecute();
  ASSERT_TRUE(WaitTickerStarted());
  Tick();
  ASSERT_TRUE(gate_->WaitEntered(1));
  Push(svc::Cmd::Stop);
  std::this_thread::sleep_for(20ms);
  // Still running: nothing reported beyond running while the updater works.
  EXPECT_THAT(States(), ElementsAre(svc::State::StartPending, svc::State::Running));
  EXPECT_THAT(log_->Messages(), ElementsAre("Executing increment operation..."));
  gate_->Release();
  Join();
  EXPECT_THAT(States(), ElementsAre(svc::State::StopPending));
  EXPECT_THAT(log_->Messages(), ElementsAre("Executing increment operation...",
                                            "Result: output 1\n", "Service is stopping"));
  EXPECT_EQ(gate_->Calls(), 1);
}

TEST_F(MonitorTest, TicksDuringRunMergeIntoOne) {
  StartExecute();
  ASSERT_TRUE(WaitTickerStarted());
  Tick();
  ASSERT_TRUE(gate_->WaitEntered(1));
  Tick();
  Tick();
  Tick();
  gate_->Release();
  ASSERT_TRUE(gate_->WaitEntered(2));  // one more run, right after the first
  gate_->Release();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate_->Calls(), 2);  // and no third
  Push(svc::Cmd::Stop);
  gate_->Release();  // frees a third run, should there be one
  Join();
  EXPECT_EQ(gate_->Calls(), 2);
}

TEST_F(MonitorTest, StopBeatsPendingTick) {
  StartExecute();
  ASSERT_TRUE(WaitTickerStarted());
  Tick();
  ASSERT_TRUE(gate_->WaitEntered(1));
  Tick();
  Push(svc::Cmd::Stop);
  gate_->Release();
  Join();
  EXPECT_EQ(gate_->Calls(), 1);
}

TEST_F(MonitorTest, OtherRequestsAreIgnored) {
  StartExecute();
  ASSERT_TRUE(WaitTickerStarted());
  for (auto cmd : {svc::Cmd::Interrogate, svc::Cmd::Pause, svc::Cmd::Continue,
                   svc::Cmd::ParamChange, static_cast<svc::Cmd>(14)}) {
    Push(cmd);
  }
  Tick();  // the loop goes on: a tick after them still runs the updater
  ASSERT_TRUE(gate_->WaitEntered(1));
  gate_->Release();
  Push(svc::Cmd::Stop);
  Join();
  EXPECT_EQ(gate_->Calls(), 1);
  EXPECT_THAT(States(),
              ElementsAre(svc::State::StartPending, svc::State::Running, svc::State::StopPending));
}

// ---- the ticker
// -----------------------------------------------------------------------------------

TEST(SteadyTicker, FirstTickAfterOnePeriodThenRegularly) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> ticks;
  auto ticker = NewSteadyTicker();
  const auto start = std::chrono::steady_clock::now();
  ticker->Start(30ms, [&] {
    std::lock_guard<std::mutex> lock(mu);
    ticks.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return ticks.size() >= 3; }));
  }
  ticker->Stop();
  std::size_t seen;
  {
    std::lock_guard<std::mutex> lock(mu);
    seen = ticks.size();
    EXPECT_GE(ticks[0] - start, 30ms);  // no tick at start
  }
  std::this_thread::sleep_for(60ms);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(ticks.size(), seen);  // none after Stop
}

}  // namespace
}  // namespace service
