#include "testsupport/pgbouncer/pgbouncer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "testsupport/httpfake/testca.h"
#include "testsupport/pg/pg.h"
#include "testsupport/pg/server_process.h"
#include "testsupport/tlsrelay/tlsrelay.h"

namespace pgbouncer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using serverprocess::FreePort;
using serverprocess::Quoted;
using serverprocess::ServerUser;
using serverprocess::Tail;
using serverprocess::TempParent;
using serverprocess::WaitFor;

// How long pgbouncer has to listen after it was started.
constexpr auto kStartLimit = std::chrono::seconds(10);

utils::Result<fs::path> FindProgram() {
  for (const char* p : {"/usr/sbin/pgbouncer", "/usr/bin/pgbouncer"}) {
    if (access(p, X_OK) == 0) return fs::path(p);
  }
  return utils::Fail("pgbouncer is not installed (run scripts/setup)");
}

bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The folder, pgbouncer in it, and the reaper that stops it and removes the folder when this
// object is stopped or the test program is gone.
class Pooler {
 public:
  ~Pooler() { Stop(); }

  utils::Result<PoolerInfo> Start() {
    auto program = FindProgram();
    if (!program) return utils::Fail(program.error());
    auto server = pg::SharedServer();
    if (!server) return utils::Fail(server.error());
    auto user = ServerUser::Get();
    if (!user) return utils::Fail(user.error());
    user_ = *user;
    auto dir = serverprocess::MakeDir(TempParent(), "plv-pgbouncer-", user_);
    if (!dir) return utils::Fail(dir.error());
    dir_ = *dir;
    if (auto st = StartReaper(); !st) return utils::Fail(st.error());

    auto ca = httpfake::TestCa::Create(dir_.string(), "pooler");
    if (!ca) return utils::Fail(ca.error());
    // The relay speaks TLS to pgbouncer and plain to the cluster.
    auto relay = tlsrelay::Relay::Start(
        {.backend_port = server->port, .cert_file = ca->cert_file, .key_file = ca->key_file});
    if (!relay) return utils::Fail(relay.error());
    relay_ = std::move(*relay);

    PoolerInfo info;
    info.database = server->database;
    info.dmyDatabase = server->dmyDatabase;
    info.sessionDatabase = server->database + "_session";
    info.caFile = ca->ca_file;

    const fs::path users = dir_ / "userlist.txt";
    {
      std::ofstream(users) << Quoted(server->user, '"') << " " << Quoted(server->password, '"')
                           << "\n";
    }
    for (const fs::path& f : {users, fs::path(ca->key_file), fs::path(ca->cert_file)}) {
      if (auto st = GiveToPostgres(f, 0600); !st) return utils::Fail(st.error());
    }

    utils::Error last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto port = FreePort();
      if (!port) return utils::Fail(port.error());
      const std::string backend = fmt::format("host=127.0.0.1 port={}", relay_->Port());
      const fs::path ini = dir_ / "pgbouncer.ini";
      {
        std::ofstream out(ini, std::ios::trunc);
        out << "[databases]\n"
            << fmt::format("{} = {} dbname={} pool_size=1\n", info.database, backend,
                           server->database)
            << fmt::format("{} = {} dbname={} pool_size=1\n", info.dmyDatabase, backend,
                           server->dmyDatabase)
            << fmt::format("{} = {} dbname={} pool_size=4 pool_mode=session\n",
                           info.sessionDatabase, backend, server->database)
            << "[pgbouncer]\n"
            << "listen_addr = 127.0.0.1\n"
            << fmt::format("listen_port = {}\n", *port)
            << "unix_socket_dir =\n"
            << "auth_type = scram-sha-256\n"
            << fmt::format("auth_file = {}\n", users.string())
            << "pool_mode = transaction\n"
            << "max_client_conn = 100\n"
            << "client_tls_sslmode = require\n"
            << fmt::format("client_tls_cert_file = {}\n", ca->cert_file)
            << fmt::format("client_tls_key_file = {}\n", ca->key_file)
            << "server_tls_sslmode = require\n"
            // A failed server login is tried again soon, a client waits for a server connection
            // a bounded time, and nothing waits on a test.
            << "server_login_retry = 1\n"
            << "query_wait_timeout = 30\n"
            << "server_connect_timeout = 10\n";
      }
      if (auto st = GiveToPostgres(ini, 0600); !st) return utils::Fail(st.error());
      auto started = Launch(*program, ini, *port);
      if (started) {
        info.port = *port;
        return info;
      }
      last = started.error();
    }
    return utils::Fail(utils::Wrapf("pgbouncer did not start: ", last));
  }

  // pgbouncer first (it closes its server connections), then the relay, then the reaper
  // removes the folder.
  void Stop() {
    bool stopped = false;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Reap();
      stopped = true;
    }
    relay_.reset();
    // The reaper kills pgbouncer only when it is not told that it was stopped: its process id
    // may belong to another process by now.
    if (stopped) reaper_.Tell("stopped\n");
    reaper_.Finish();
  }

 private:
  utils::Status GiveToPostgres(const fs::path& path, mode_t mode) const {
    if (chmod(path.c_str(), mode) != 0) {
      return utils::Fail(fmt::format("cannot set the mode of {}", path.string()));
    }
    return user_.Give(path);
  }

  void Reap() {
    WaitFor(pid_);
    pid_ = -1;
  }

  // Starts pgbouncer with `ini` (as the user postgres when we are root) and waits until it
  // listens on `port`.
  utils::Status Launch(const fs::path& program, const fs::path& ini, int port) {
    const fs::path log = dir_ / "pgbouncer.log";
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) return utils::Fail("cannot open pgbouncer's log");
    const std::string prog = program.string();
    const std::string cfg = ini.string();
    const pid_t pid = fork();
    if (pid < 0) {
      close(logFd);
      return utils::Fail("cannot start pgbouncer");
    }
    if (pid == 0) {
      // Only what is safe between fork and exec in a program with threads.
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      dup2(logFd, 1);
      dup2(logFd, 2);
      closefrom(3);
      if (user_.IsPostgres() &&
          (setgroups(0, nullptr) != 0 || setgid(user_.Gid()) != 0 || setuid(user_.Uid()) != 0)) {
        _exit(126);
      }
      execl(prog.c_str(), "pgbouncer", cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(logFd);
    pid_ = pid;
    const auto deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return utils::Fail(fmt::format("pgbouncer ended (status {}):\n{}", status, Tail(log)));
      }
      if (Listening(port)) {
        // The reaper learns whom to stop.
        reaper_.Tell(fmt::format("pid {}\n", pid_));
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid_, SIGTERM);
    Reap();
    return utils::Fail(fmt::format("pgbouncer did not listen within {} s:\n{}",
                                   std::chrono::seconds(kStartLimit).count(), Tail(log)));
  }

  // The reaper reads the process id of pgbouncer, then waits for the end of its pipe: told
  // "stopped", it only removes the folder; at the end of the pipe without that (the test
  // program is gone), it stops pgbouncer first.
  utils::Status StartReaper() {
    static const char* kScript =
        "pid=\n"
        "while read -r word value; do\n"
        "  case \"$word\" in\n"
        "    pid) pid=$value ;;\n"
        "    stopped) pid= ;;\n"
        "  esac\n"
        "done\n"
        "if [ -n \"$pid\" ]; then kill -TERM \"$pid\" 2>/dev/null; sleep 0.2; fi\n"
        "rm -rf \"$1\"\n";
    return reaper_.Start(kScript, "plv-pgbouncer-reaper", {dir_.string()});
  }

  fs::path dir_;
  ServerUser user_;
  serverprocess::Reaper reaper_;
  std::unique_ptr<tlsrelay::Relay> relay_;
  pid_t pid_ = -1;
};

using SharedPool = serverprocess::Shared<Pooler, PoolerInfo>;

[[maybe_unused]] const bool kRegistered = serverprocess::StopAtEnd(&StopSharedPooler);

}  // namespace

utils::Result<PoolerInfo> SharedPooler() { return SharedPool::Instance().Get(); }

void StopSharedPooler() { SharedPool::Instance().Stop(); }

}  // namespace pgbouncer
