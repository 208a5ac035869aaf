#include "platform/service/linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "testsupport/temp/temp.h"

namespace svc {
namespace {

using temp::ScopedEnv;
using ::testing::ElementsAre;

// A datagram socket of the test, bound to a path in a temp folder or to an abstract name.
class Listener {
 public:
  explicit Listener(bool abstract) : socket_(Address(abstract, dir_)) {
    EXPECT_EQ(socket_.error(), "");
  }
  const std::string& address() const { return socket_.address(); }

  // The next datagram, or nullopt after `timeoutMs`.
  std::optional<std::string> Receive(int timeoutMs = 5000) { return socket_.Receive(timeoutMs); }

 private:
  static std::string Address(bool abstract, std::optional<temp::Dir>& dir) {
    static std::atomic<int> counter{0};
    const std::string name =
        "plv-svc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (abstract) return "@" + name;
    dir.emplace("plv-svc");
    return dir->File(name + ".sock");
  }

  std::optional<temp::Dir> dir_;
  temp::DatagramSocket socket_;
};

TEST(Queue, ItemsComeBeforeReadyAndCloseEndsWaits) {
  Queue<int> q;
  bool ready = true;
  q.Push(1);
  EXPECT_EQ(q.PopOr([&] { return ready; }), 1);  // an item wins over a ready condition
  EXPECT_EQ(q.PopOr([&] { return ready; }), std::nullopt);

  ready = false;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.Push(2);
  });
  EXPECT_EQ(q.PopOr([&] { return ready; }), 2);  // waits for the push
  waker.join();

  q.Push(3);
  q.Close();
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.PopOr([] { return false; }), std::nullopt);
}

TEST(ConsoleLogger, LineForm) {
  std::FILE* f = std::tmpfile();
  ConsoleLogger log("Palvera Agent Monitor", f);
  ASSERT_TRUE(log.Error(1, "Result: a\nb"));
  ASSERT_TRUE(log.Error(42, ""));
  std::rewind(f);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n),
            "Palvera Agent Monitor.error(1): Result: a\nb\nPalvera Agent Monitor.error(42): \n");
}

TEST(Notify, PathAndAbstractAddresses) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    Listener l(abstract);
    ASSERT_TRUE(Notify(l.address(), "READY=1"));
    EXPECT_EQ(l.Receive(), "READY=1");
  }
}

TEST(Notify, BadAddresses) {
  for (const char* a : {"", "relative/path", "@", "vsock:2:1234"}) {
    SCOPED_TRACE(a);
    auto st = Notify(a, "READY=1");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("unsupported socket address"));
  }
  std::string tooLong = "/" + std::string(200, 'x');
  EXPECT_FALSE(Notify(tooLong, "READY=1"));
  EXPECT_FALSE(Notify("/nonexistent-dir-plv/notify.sock", "READY=1"));
}

TEST(Syslog, DatagramForm) {
  Listener l(false);
  auto log = OpenSyslog("Palvera Agent Monitor", l.address());
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Error(1, "Service is stopping"));
  auto got = l.Receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::regex_match(
      *got, std::regex(R"(<27>[A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d Palvera-Agent-Monitor\[)" +
                       std::to_string(::getpid()) + R"(\]: Service is stopping)")))
      << *got;
}

TEST(Syslog, LongMessageArrivesInParts) {
  Listener l(true);
  auto log = OpenSyslog("Palvera Agent Monitor", l.address());
  ASSERT_TRUE(log);
  std::string message = "Result: ";
  while (message.size() < 400 * 1024) message += "line \xC3\xA9 of the updater's output\n";
  std::string joined;
  int parts = 0;
  std::thread reader([&] {
    while (joined.size() < message.size()) {
      auto d = l.Receive(3000);
      if (!d) break;
      joined += d->substr(d->find("]: ") + 3);
      ++parts;
    }
  });
  auto st = (*log)->Error(1, message);
  reader.join();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(joined, message);
  EXPECT_GT(parts, 1);
}

TEST(Syslog, WriteToMissingSocketFails) {
  auto log = OpenSyslog("x", "/nonexistent-dir-plv/log.sock");
  ASSERT_TRUE(log);
  EXPECT_FALSE((*log)->Error(1, "lost"));
  EXPECT_FALSE(OpenSyslog("x", "dev/log"));
}

TEST(LinuxManager, IsServiceFollowsNotifySocket) {
  auto m = NewLinuxManager();
  {
    ScopedEnv env("NOTIFY_SOCKET", nullptr);
    auto r = m->IsService();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  {
    ScopedEnv env("NOTIFY_SOCKET", "");
    EXPECT_EQ(*m->IsService(), false);
  }
  for (const char* a : {"/run/systemd/notify", "@/org/freedesktop/systemd1/notify"}) {
    ScopedEnv env("NOTIFY_SOCKET", a);
    auto r = m->IsService();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
  ScopedEnv env("NOTIFY_SOCKET", "relative");
  EXPECT_FALSE(m->IsService());  // set, but unusable: cannot tell
}

TEST(LinuxManager, RunWithoutServiceManagerFails) {
  ScopedEnv env("NOTIFY_SOCKET", nullptr);
  struct Never final : Handler {
    ExitCode Execute(const std::vector<std::string>&, Requests&, Statuses&) override {
      ADD_FAILURE() << "handler ran";
      return {};
    }
  } handler;
  auto st = NewLinuxManager()->Run("Palvera Agent Monitor", handler);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("NOTIFY_SOCKET is not set"));
}

// A handler that reports running, waits for a request, and reports stop pending.
struct StopHandler final : Handler {
  std::vector<std::string> args;
  std::vector<Cmd> seen;
  ExitCode Execute(const std::vector<std::string>& a, Requests& requests,
                   Statuses& statuses) override {
    args = a;
    statuses.Push(Status{State::StartPending});
    statuses.Push(Status{State::Running, kAcceptStop | kAcceptShutdown});
    while (auto r = requests.Pop()) {
      seen.push_back(r->cmd);
      EXPECT_EQ(r->currentStatus.state, State::Running);
      if (r->cmd == Cmd::Stop || r->cmd == Cmd::Shutdown) break;
    }
    statuses.Push(Status{State::StopPending});
    return {};
  }
};

TEST(LinuxManager, SignalsBecomeRequestsAndStatesAreNotified) {
  struct Case {
    int signal;
    Cmd want;
  };
  for (Case c : {Case{SIGTERM, Cmd::Stop}, Case{SIGINT, Cmd::Shutdown}}) {
    SCOPED_TRACE(c.signal);
    Listener notify(true);
    ScopedEnv env("NOTIFY_SOCKET", notify.address().c_str());
    StopHandler handler;
    utils::Status st;
    std::thread run([&] { st = NewLinuxManager()->Run("Palvera Agent Monitor", handler); });
    ASSERT_EQ(notify.Receive(), "READY=1");
    ::kill(::getpid(), c.signal);
    EXPECT_EQ(notify.Receive(), "STOPPING=1");
    run.join();
    EXPECT_TRUE(st);
    EXPECT_THAT(handler.seen, ElementsAre(c.want));
    EXPECT_THAT(handler.args, ElementsAre("Palvera Agent Monitor"));
    EXPECT_EQ(notify.Receive(50), std::nullopt);
  }
  // The default dispositions are back once the service has stopped.
  struct sigaction sa {};
  ::sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  ::sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace svc
