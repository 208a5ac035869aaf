/*
 * Helpers for running a database server as a child of the test program, in a temporary folder that
 * disappears with it. ServerUser decides which account owns that folder, and MakeDir creates it
 * and hands it over. Reaper then starts a shell script that holds the read end of a pipe, so the
 * script sees end of file once the program closes its end or dies. StopAtEnd ties the normal
 * shutdown to the end of the GoogleTest run.
 */
#include "testsupport/pg/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace serverprocess {

namespace fs = std::filesystem;

fs::path TempParent() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

std::string Tail(const fs::path& file, std::size_t max) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

// Binding to port 0 makes the kernel choose the port, which getsockname reads back. The socket is
// closed before returning so that the server can bind the port; nothing reserves it in between, so
// callers try again with a new one.
utils::Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return utils::Fail("cannot open a socket to find a free port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return utils::Fail("cannot find a free port on 127.0.0.1");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Doubles each quote inside the text: it's with a single quote becomes 'it''s'.
std::string Quoted(std::string_view s, char quote) {
  std::string out(1, quote);
  for (char c : s) {
    out += c;
    if (c == quote) out += quote;
  }
  return out + quote;
}

utils::Result<ServerUser> ServerUser::Get() {
  ServerUser user;
  if (geteuid() == 0) {
    passwd* pw = getpwnam("postgres");
    if (pw == nullptr) return utils::Fail("running as root but there is no user postgres");
    user.asPostgres_ = true;
    user.uid_ = pw->pw_uid;
    user.gid_ = pw->pw_gid;
  }
  return user;
}

utils::Status ServerUser::Give(const fs::path& path) const {
  if (asPostgres_ && chown(path.c_str(), uid_, gid_) != 0) {
    return utils::Fail(fmt::format("cannot hand {} to the user postgres", path.string()));
  }
  return {};
}

utils::Result<fs::path> MakeDir(const fs::path& parent, std::string_view prefix,
                                const ServerUser& user) {
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr) {
    return utils::Fail(fmt::format("cannot make a temporary folder {}", templ));
  }
  if (auto st = user.Give(templ); !st) return utils::Fail(st.error());
  return fs::path(templ);
}

utils::Status Reaper::Start(const char* script, const std::string& name,
                            const std::vector<std::string>& args) {
  // Everything the child needs is made before the fork: in a program with threads, the child
  // may only do what is safe between fork and exec.
  std::vector<const char*> argv = {"sh", "-c", script, name.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps the write end out of other programs started meanwhile; a copy held there
  // would delay the reaper's end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return utils::Fail("cannot make the reaper's pipe");
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return utils::Fail("cannot start the reaper process");
  }
  if (pid == 0) {
    // A session of its own keeps a Ctrl-C at the terminal from killing the reaper along with the
    // tests.
    setsid();
    // The copy made by dup2 lacks close-on-exec, so the script keeps the pipe as its standard
    // input.
    dup2(fds[0], 0);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execv("/bin/sh", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(fds[0]);
  fd_ = fds[1];
  pid_ = pid;
  return {};
}

void Reaper::Tell(std::string_view line) const {
  if (fd_ >= 0) (void)!write(fd_, line.data(), line.size());
}

void Reaper::Finish() {
  // Close before waiting: a script blocked reading the pipe would otherwise never exit. Resetting
  // both members makes a second call harmless.
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (pid_ > 0) {
    WaitFor(pid_);
    pid_ = -1;
  }
}

namespace {

class StopEnvironment : public ::testing::Environment {
 public:
  explicit StopEnvironment(void (*stop)()) : stop_(stop) {}
  void TearDown() override { stop_(); }

 private:
  void (*stop_)();
};

}  // namespace

// Returns true so that a namespace-scope constant can register the stop before main; GoogleTest
// owns and deletes the environment.
bool StopAtEnd(void (*stop)()) {
  ::testing::AddGlobalTestEnvironment(new StopEnvironment(stop));
  return true;
}

}  // namespace serverprocess
