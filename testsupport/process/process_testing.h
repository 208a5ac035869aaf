// Helpers of the process-level tests: temp folders, a datagram socket that stands in for the
// service manager's notify socket or for syslog, and a started program. Tests only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp/temp.h"

extern char** environ;

namespace service::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using TempDir = temp::Dir;
using temp::ReadFile;

// A datagram socket of the test: a path in `dir`, or an abstract name.
class Listener {
 public:
  Listener(const std::string& dir, const std::string& name, bool abstract)
      : socket_(Address(dir, name, abstract)) {
    EXPECT_EQ(socket_.error(), "");
  }
  const std::string& address() const { return socket_.address(); }

  std::optional<std::string> Receive(int timeoutMs = 10000) { return socket_.Receive(timeoutMs); }

  // The next syslog message's text (what follows "]: "), or nullopt.
  std::optional<std::string> ReceiveLog(int timeoutMs = 10000) {
    auto d = Receive(timeoutMs);
    if (!d) return std::nullopt;
    auto at = d->find("]: ");
    return at == std::string::npos ? *d : d->substr(at + 3);
  }

  // Log messages until one satisfies `done` (included) or none comes within the time.
  std::vector<std::string> LogsUntil(const std::function<bool(const std::string&)>& done) {
    std::vector<std::string> logs;
    while (auto m = ReceiveLog()) {
      logs.push_back(*m);
      if (done(*m)) break;
    }
    return logs;
  }

 private:
  static std::string Address(const std::string& dir, const std::string& name, bool abstract) {
    static std::atomic<int> counter{0};
    return abstract ? "@vigilor-test-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter++) + "-" + name
                    : dir + "/" + name;
  }

  temp::DatagramSocket socket_;
};

// A started program with its standard output going to a file.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& env, const std::string& out) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.rfind("NOTIFY_SOCKET=", 0) == 0 || kv.rfind("VIGILOR_", 0) == 0) continue;
      envs.push_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = ::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 when it did not end in time (it is then killed).
  int Wait(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

inline void WriteFile(const std::string& path, const std::string& content,
                      bool executable = false) {
  temp::WriteFile(path, content);
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

}  // namespace service::testing
