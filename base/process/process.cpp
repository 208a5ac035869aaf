#include "base/process/process.h"
#include "base/utils/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <memory>

extern char** environ;

namespace process {
namespace {

// An errno's text in lower case, as process-start errors are written ("no such file or
// directory").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

using Fd = utils::UniqueFd;

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsReady = false;
  bool attrReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

utils::Error SystemError(const char* what, int err) {
  return utils::Error(std::string(what) + ": " + ErrnoText(err));
}

}  // namespace

std::string SignalText(int signal) {
  static const std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signal > 0 && static_cast<size_t>(signal) < kNames.size()) return kNames[signal];
  return "signal " + std::to_string(signal);
}

std::string Completion::StateText() const {
  if (signal != 0) {
    std::string text = "signal: " + SignalText(signal);
    if (coreDumped) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(exitCode);
}

utils::Result<Completion> Run(const Command& command, const Options& options) {
  if (command.program.empty()) return utils::Fail("exec: no command");

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return utils::Fail(SystemError("pipe", errno));
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return utils::Fail(SystemError("pipe", errno));
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return utils::Fail(SystemError("spawn", rc));
  }
  setup.actionsReady = true;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) {
    return utils::Fail(SystemError("spawn", rc));
  }
  setup.attrReady = true;

  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  // The child starts with no blocked signals and every signal at its default action, whatever
  // this process ignores or blocks.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return utils::Fail(SystemError("spawn", rc));

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc =
      posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    return utils::Fail("fork/exec " + command.program + ": " + ErrnoText(rc));
  }
  outWrite.Close();
  errWrite.Close();

  Completion done;
  utils::Error readError;
  std::array<char, 65536> buf;
  while (outRead.get() >= 0 || errRead.get() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (outRead.get() >= 0) fds[n++] = pollfd{outRead.get(), POLLIN, 0};
    if (errRead.get() >= 0) fds[n++] = pollfd{errRead.get(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      readError = SystemError("poll", errno);
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      const bool isOut = fds[k].fd == outRead.get();
      ssize_t got = ::read(fds[k].fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) {
        readError = SystemError("read", errno);
        got = 0;
      }
      if (got == 0) {
        (isOut ? outRead : errRead).Close();
        continue;
      }
      if (isOut) {
        done.out.append(buf.data(), static_cast<size_t>(got));
      } else if (done.err.size() < options.keepStderr) {
        done.err.append(buf.data(),
                        std::min(static_cast<size_t>(got), options.keepStderr - done.err.size()));
      }
    }
    if (readError) break;
  }
  // On a pipe failure the child may still be writing: closing our ends makes it stop.
  outRead.Close();
  errRead.Close();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return utils::Fail(SystemError("wait", errno));
  }
  if (readError) return utils::Fail(readError);
  if (WIFEXITED(status)) {
    done.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    done.signal = WTERMSIG(status);
#ifdef WCOREDUMP
    done.coreDumped = WCOREDUMP(status);
#endif
  }
  return done;
}

utils::Result<std::string> Output(const Command& command) {
  auto done = Run(command);
  if (!done) return utils::Fail(done.error());
  if (!done->Success()) {
    return utils::Fail(utils::Error(std::make_shared<ExitError>(
        done->exitCode, done->signal, done->coreDumped, done->StateText())));
  }
  return std::move(done->out);
}

}  // namespace process
