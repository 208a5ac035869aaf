#include "testsupport/pg/pg.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

extern char** environ;

namespace pg {
namespace {

namespace fs = std::filesystem;

std::string RandomHex(std::size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += fmt::format("{:02x}", static_cast<unsigned char>(in.get()));
  }
  return out;
}

std::string Tail(const fs::path& file, std::size_t max = 2000) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

// The bin folder of the newest PostgreSQL installed under /usr/lib/postgresql.
utils::Result<fs::path> FindBinDir() {
  std::optional<std::pair<int, fs::path>> best;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    fs::path bin = e.path() / "bin";
    if (!fs::exists(bin / "initdb") || !fs::exists(bin / "pg_ctl")) continue;
    int version = std::atoi(e.path().filename().c_str());
    if (!best || version > best->first) best = {version, bin};
  }
  if (!best) {
    return utils::Fail(
        "no PostgreSQL server found under /usr/lib/postgresql/*/bin (run scripts/setup)");
  }
  return best->second;
}

// Runs a program and waits for it; its output goes to `log`.
utils::Status Run(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return utils::Fail(fmt::format("cannot start {}: {}", argv[0], strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return utils::Fail(fmt::format("{} failed (status {}):\n{}",
                                   fs::path(argv[0]).filename().string(), status, Tail(log)));
  }
  return {};
}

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

std::string ConnError(PGconn* c) {
  std::string m = PQerrorMessage(c);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

utils::Status ExecAs(const ServerInfo& s, const std::string& user, const std::string& password,
                     const std::string& db, const std::string& sql) {
  const std::string port = std::to_string(s.port);
  const char* keys[] = {"host",     "port",    "dbname",          "user",
                        "password", "sslmode", "connect_timeout", nullptr};
  const char* values[] = {s.host.c_str(),   port.c_str(), db.c_str(), user.c_str(),
                          password.c_str(), "disable",    "10",       nullptr};
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return utils::Fail("test cluster: cannot connect: " + ConnError(conn.get()));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), PQclear);
  auto st = PQresultStatus(res.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    return utils::Fail("test cluster: " + ConnError(conn.get()) + "\nin: " + sql);
  }
  return {};
}

class Cluster {
 public:
  ~Cluster() { Stop(); }

  utils::Result<ServerInfo> Start() {
    auto bin = FindBinDir();
    if (!bin) return utils::Fail(bin.error());
    bin_ = *bin;

    const char* tmp = std::getenv("TMPDIR");
    std::string templ = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/plv-pg-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
      return utils::Fail(fmt::format("cannot make a temporary folder {}", templ));
    }
    dir_ = templ;
    asPostgres_ = geteuid() == 0;
    if (asPostgres_) {
      passwd* pw = getpwnam("postgres");
      if (pw == nullptr) return utils::Fail("running as root but there is no user postgres");
      if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        return utils::Fail("cannot hand the temporary folder to the user postgres");
      }
    }
    if (auto st = StartReaper(); !st) return utils::Fail(st.error());

    ServerInfo info;
    info.adminUser = "plv_admin";
    info.adminPassword = RandomHex(16);
    info.user = "plv_test";
    info.password = RandomHex(8) + " ;x}y=z";
    info.database = "plv_test";

    const fs::path pwfile = dir_ / "pw";
    { std::ofstream(pwfile) << info.adminPassword << "\n"; }
    if (asPostgres_) {
      passwd* pw = getpwnam("postgres");
      if (chown(pwfile.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        return utils::Fail("cannot hand the password file to the user postgres");
      }
    }
    chmod(pwfile.c_str(), 0600);

    if (auto st = Run(As({(bin_ / "initdb").string(), "-D", (dir_ / "data").string(), "-U",
                          info.adminUser, "--auth=scram-sha-256", "--pwfile=" + pwfile.string(),
                          "-E", "UTF8", "--locale=C.UTF-8", "--no-sync", "--no-instructions"}),
                      dir_ / "initdb.log");
        !st) {
      return utils::Fail(utils::Wrapf("test cluster: initdb failed: ", st.error()));
    }
    fs::remove(pwfile);

    utils::Error last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto port = FreePort();
      if (!port) return utils::Fail(port.error());
      const std::string opts = fmt::format(
          "-p {} -c listen_addresses=127.0.0.1 -c unix_socket_directories='{}' -c fsync=off "
          "-c synchronous_commit=off -c full_page_writes=off",
          *port, dir_.string());
      auto st = Run(As({(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-l",
                        (dir_ / "server.log").string(), "-w", "-t", "30", "-o", opts, "start"}),
                    dir_ / "pg_ctl.log");
      if (st) {
        info.port = *port;
        last = utils::Error();
        break;
      }
      last = utils::Error(st.error().Text() + "\nserver log:\n" + Tail(dir_ / "server.log"));
    }
    if (last) return utils::Fail(utils::Wrapf("test cluster: the server did not start: ", last));

    const std::string role = info.user;
    // The password is ours, but quote it the way the server reads literals anyway.
    std::string quoted = "'";
    for (char c : info.password) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    quoted += "'";
    if (auto st = ExecAs(info, info.adminUser, info.adminPassword, "postgres",
                         fmt::format("CREATE ROLE {} LOGIN PASSWORD {}", role, quoted));
        !st) {
      return utils::Fail(st.error());
    }
    if (auto st = ExecAs(info, info.adminUser, info.adminPassword, "postgres",
                         fmt::format("CREATE DATABASE {} OWNER {}", info.database, role));
        !st) {
      return utils::Fail(st.error());
    }
    return info;
  }

  // Closing our end of the pipe wakes the reaper, which stops the server and removes the folder.
  void Stop() {
    if (reaperFd_ >= 0) {
      close(reaperFd_);
      reaperFd_ = -1;
    }
    if (reaperPid_ > 0) {
      int status = 0;
      while (waitpid(reaperPid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaperPid_ = -1;
    }
  }

 private:
  std::vector<std::string> As(std::vector<std::string> argv) const {
    if (asPostgres_) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    return argv;
  }

  utils::Status StartReaper() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return utils::Fail("cannot make the reaper's pipe");
    static const char* kScript =
        "read -r _\n"
        "if [ -f \"$1/data/postmaster.pid\" ]; then\n"
        "  if [ \"$3\" = 1 ]; then runuser -u postgres -- \"$2\" -D \"$1/data\" -m fast -w -t 30 "
        "stop\n"
        "  else \"$2\" -D \"$1/data\" -m fast -w -t 30 stop; fi\n"
        "fi\n"
        "rm -rf \"$1\"\n";
    const std::string pgctl = (bin_ / "pg_ctl").string();
    const std::string dir = dir_.string();
    const char* as = asPostgres_ ? "1" : "0";
    pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return utils::Fail("cannot start the reaper process");
    }
    if (pid == 0) {
      // Own session, so that a signal to the test program's group does not take it along.
      setsid();
      dup2(fds[0], 0);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execl("/bin/sh", "sh", "-c", kScript, "plv-pg-reaper", dir.c_str(), pgctl.c_str(), as,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    reaperFd_ = fds[1];
    reaperPid_ = pid;
    return {};
  }

  fs::path bin_;
  fs::path dir_;
  bool asPostgres_ = false;
  int reaperFd_ = -1;
  pid_t reaperPid_ = -1;
};

struct Shared {
  std::mutex mu;
  std::unique_ptr<Cluster> cluster;
  std::optional<utils::Result<ServerInfo>> result;
};

Shared& State() {
  static Shared* s = new Shared();  // lives until exit; the environment stops the cluster
  return *s;
}

class StopAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { StopSharedServer(); }
};

[[maybe_unused]] const bool kRegistered =
    (::testing::AddGlobalTestEnvironment(new StopAtEnd()), true);

}  // namespace

utils::Result<ServerInfo> SharedServer() {
  Shared& s = State();
  std::lock_guard lock(s.mu);
  if (!s.result) {
    s.cluster = std::make_unique<Cluster>();
    s.result = s.cluster->Start();
    if (!*s.result) s.cluster->Stop();
  }
  return *s.result;
}

utils::Status Exec(const std::string& sql) {
  auto info = SharedServer();
  if (!info) return utils::Fail(info.error());
  return ExecAs(*info, info->user, info->password, info->database, sql);
}

void StopSharedServer() {
  Shared& s = State();
  std::lock_guard lock(s.mu);
  if (s.cluster) s.cluster->Stop();
}

}  // namespace pg
