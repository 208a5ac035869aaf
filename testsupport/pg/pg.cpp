#include "testsupport/pg/pg.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "testsupport/pg/server_process.h"

extern char** environ;

namespace pg {
namespace {

namespace fs = std::filesystem;
using serverprocess::FreePort;
using serverprocess::ServerUser;
using serverprocess::Tail;
using serverprocess::TempParent;
using serverprocess::WaitFor;

std::string RandomHex(std::size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += fmt::format("{:02x}", static_cast<unsigned char>(in.get()));
  }
  return out;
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
  const int status = WaitFor(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return utils::Fail(fmt::format("{} failed (status {}):\n{}",
                                   fs::path(argv[0]).filename().string(), status, Tail(log)));
  }
  return {};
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

// Bump when what the template holds changes, so that an older template is not reused.
constexpr int kTemplateVersion = 2;

// Exclusive lock on a file, held while the object lives.
class FileLock {
 public:
  static utils::Result<std::unique_ptr<FileLock>> Take(const fs::path& file) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return utils::Fail(fmt::format("test cluster: cannot open {}", file.string()));
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd);
        return utils::Fail(fmt::format("test cluster: cannot lock {}", file.string()));
      }
    }
    return std::unique_ptr<FileLock>(new FileLock(fd));
  }
  ~FileLock() { close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The folder that keeps the initialised cluster that every test process copies: ours alone to
// write, readable so that the user postgres can reach the clusters made inside it.
utils::Result<fs::path> TemplateRoot() {
  const fs::path root = TempParent() / fmt::format("plv-pg-template-u{}", geteuid());
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    return utils::Fail(fmt::format("test cluster: cannot make {}", root.string()));
  }
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) != 0) {
    return utils::Fail(fmt::format(
        "test cluster: {} is not a folder of this user writable by it alone", root.string()));
  }
  return root;
}

// The logins of a template, one per line.
utils::Status WriteInfo(const fs::path& file, const ServerInfo& info) {
  std::ofstream out(file, std::ios::trunc);
  out << info.adminUser << "\n"
      << info.adminPassword << "\n"
      << info.user << "\n"
      << info.password << "\n"
      << info.database << "\n"
      << info.dmyDatabase << "\n";
  out.close();
  if (!out) return utils::Fail(fmt::format("test cluster: cannot write {}", file.string()));
  chmod(file.c_str(), 0600);
  return {};
}

std::optional<ServerInfo> ReadInfo(const fs::path& file) {
  std::ifstream in(file);
  ServerInfo info;
  if (!std::getline(in, info.adminUser) || !std::getline(in, info.adminPassword) ||
      !std::getline(in, info.user) || !std::getline(in, info.password) ||
      !std::getline(in, info.database) || !std::getline(in, info.dmyDatabase) ||
      info.dmyDatabase.empty()) {
    return std::nullopt;
  }
  return info;
}

// One cluster folder with its server. A reaper process, started with the folder, stops the
// server at once and removes the folder when this object is stopped or the program is gone.
class Cluster {
 public:
  explicit Cluster(fs::path bin) : bin_(std::move(bin)) {}
  ~Cluster() { Stop(); }

  const fs::path& Dir() const { return dir_; }
  fs::path Data() const { return dir_ / "data"; }

  // Makes the folder under `parent` (handed to the user postgres when we are root) and starts
  // its reaper.
  utils::Status MakeDir(const fs::path& parent, std::string_view prefix) {
    auto user = ServerUser::Get();
    if (!user) return utils::Fail(user.error());
    user_ = *user;
    auto dir = serverprocess::MakeDir(parent, prefix, user_);
    if (!dir) return utils::Fail(dir.error());
    dir_ = *dir;
    return StartReaper();
  }

  // initdb with the superuser's password.
  utils::Status InitDb(const ServerInfo& info) {
    const fs::path pwfile = dir_ / "pw";
    { std::ofstream(pwfile) << info.adminPassword << "\n"; }
    chmod(pwfile.c_str(), 0600);
    if (auto st = user_.Give(pwfile); !st) return st;
    auto st = Run(As({(bin_ / "initdb").string(), "-D", Data().string(), "-U", info.adminUser,
                      "--auth=scram-sha-256", "--pwfile=" + pwfile.string(), "-E", "UTF8",
                      "--locale=C.UTF-8", "--no-sync", "--no-instructions", "--wal-segsize=1"}),
                  dir_ / "initdb.log");
    fs::remove(pwfile);
    if (!st) return utils::Fail(utils::Wrapf("test cluster: initdb failed: ", st.error()));
    return {};
  }

  // A copy of another cluster's data folder (stopped cleanly), owners kept.
  utils::Status CopyData(const fs::path& from) {
    if (auto st = Run({"cp", "-a", from.string(), Data().string()}, dir_ / "copy.log"); !st) {
      return utils::Fail(utils::Wrapf("test cluster: cannot copy the template: ", st.error()));
    }
    return {};
  }

  // Starts the server on a free port of 127.0.0.1.
  utils::Result<int> StartServer() {
    utils::Error last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto port = FreePort();
      if (!port) return utils::Fail(port.error());
      const std::string opts = fmt::format(
          "-p {} -c listen_addresses=127.0.0.1 -c unix_socket_directories='{}' -c fsync=off "
          "-c synchronous_commit=off -c full_page_writes=off",
          *port, dir_.string());
      auto st = Run(As({(bin_ / "pg_ctl").string(), "-D", Data().string(), "-l",
                        (dir_ / "server.log").string(), "-w", "-t", "30", "-o", opts, "start"}),
                    dir_ / "pg_ctl.log");
      if (st) return *port;
      last = utils::Error(st.error().Text() + "\nserver log:\n" + Tail(dir_ / "server.log"));
    }
    return utils::Fail(utils::Wrapf("test cluster: the server did not start: ", last));
  }

  // Stops the server with a checkpoint, so that its data folder can be copied.
  utils::Status StopServerCleanly() {
    return Run(As({(bin_ / "pg_ctl").string(), "-D", Data().string(), "-m", "fast", "-w", "-t",
                   "30", "stop"}),
               dir_ / "pg_ctl.log");
  }

  // Closing our end of the pipe wakes the reaper, which stops the server and removes the folder.
  void Stop() { reaper_.Finish(); }

 private:
  std::vector<std::string> As(std::vector<std::string> argv) const {
    if (user_.IsPostgres()) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    return argv;
  }

  // The data goes away with the folder, so the server need not write anything on its way out.
  utils::Status StartReaper() {
    static const char* kScript =
        "read -r _\n"
        "if [ -f \"$1/data/postmaster.pid\" ]; then\n"
        "  if [ \"$3\" = 1 ]; then runuser -u postgres -- \"$2\" -D \"$1/data\" -m immediate -w "
        "-t 30 stop\n"
        "  else \"$2\" -D \"$1/data\" -m immediate -w -t 30 stop; fi\n"
        "fi\n"
        "rm -rf \"$1\"\n";
    return reaper_.Start(
        kScript, "plv-pg-reaper",
        {dir_.string(), (bin_ / "pg_ctl").string(), user_.IsPostgres() ? "1" : "0"});
  }

  fs::path bin_;
  fs::path dir_;
  ServerUser user_;
  serverprocess::Reaper reaper_;
};

// Makes the template at `final`: a cluster with the test role and its database, stopped
// cleanly, with its logins in "info". Built beside `final` and renamed into place when whole.
utils::Status BuildTemplate(const fs::path& bin, const fs::path& root, const fs::path& final) {
  ServerInfo info;
  info.adminUser = "plv_admin";
  info.adminPassword = RandomHex(16);
  info.user = "plv_test";
  info.password = RandomHex(8) + " ;x}y=z";
  info.database = "plv_test";
  info.dmyDatabase = "plv_test_dmy";

  Cluster build(bin);
  if (auto st = build.MakeDir(root, "build-"); !st) return st;
  if (auto st = build.InitDb(info); !st) return st;
  auto port = build.StartServer();
  if (!port) return utils::Fail(port.error());
  info.port = *port;
  // The password is ours, but quote it the way the server reads literals anyway.
  const std::string quoted = serverprocess::Quoted(info.password, '\'');
  if (auto st = ExecAs(info, info.adminUser, info.adminPassword, "postgres",
                       fmt::format("CREATE ROLE {} LOGIN PASSWORD {}", info.user, quoted));
      !st) {
    return st;
  }
  if (auto st = ExecAs(info, info.adminUser, info.adminPassword, "postgres",
                       fmt::format("CREATE DATABASE {} OWNER {}", info.database, info.user));
      !st) {
    return st;
  }
  if (auto st = ExecAs(info, info.adminUser, info.adminPassword, "postgres",
                       fmt::format("CREATE DATABASE {} OWNER {}", info.dmyDatabase, info.user));
      !st) {
    return st;
  }
  if (auto st =
          ExecAs(info, info.adminUser, info.adminPassword, "postgres",
                 fmt::format("ALTER DATABASE {} SET DateStyle = 'SQL, DMY'", info.dmyDatabase));
      !st) {
    return st;
  }
  if (auto st = build.StopServerCleanly(); !st) {
    return utils::Fail(
        utils::Wrapf("test cluster: the template server did not stop: ", st.error()));
  }
  for (const char* log : {"initdb.log", "pg_ctl.log", "server.log"}) fs::remove(build.Dir() / log);
  if (auto st = WriteInfo(build.Dir() / "info", info); !st) return st;
  if (rename(build.Dir().c_str(), final.c_str()) != 0) {
    return utils::Fail(fmt::format("test cluster: cannot move the template to {}", final.string()));
  }
  return {};  // the reaper finds nothing left to remove
}

// The test program's own cluster: a copy of the template (made by the first test process that
// needs it, then kept for the others and for later runs), started on a free port.
class OwnCluster {
 public:
  utils::Result<ServerInfo> Start() {
    auto bin = FindBinDir();
    if (!bin) return utils::Fail(bin.error());
    auto root = TemplateRoot();
    if (!root) return utils::Fail(root.error());
    const fs::path final =
        *root / fmt::format("pg{}-v{}", bin->parent_path().filename().string(), kTemplateVersion);

    utils::Error last;
    for (int attempt = 0; attempt < 2; ++attempt) {
      cluster_ = std::make_unique<Cluster>(*bin);
      if (auto st = cluster_->MakeDir(TempParent(), "plv-pg-"); !st) return utils::Fail(st.error());
      std::optional<ServerInfo> info;
      {
        auto lock = FileLock::Take(*root / "lock");
        if (!lock) return utils::Fail(lock.error());
        // A template left unused for long may have lost files to a cleaner of the temporary
        // folder, so a day-old one is made anew; so is one whose copy did not start.
        std::error_code ec;
        const auto made = fs::last_write_time(final / "info", ec);
        if (attempt == 0 && !ec &&
            fs::file_time_type::clock::now() - made < std::chrono::hours(24)) {
          info = ReadInfo(final / "info");
        }
        if (!info) {
          fs::remove_all(final, ec);
          if (auto st = BuildTemplate(*bin, *root, final); !st) return utils::Fail(st.error());
          info = ReadInfo(final / "info");
          if (!info) return utils::Fail("test cluster: the new template has no logins");
        }
        if (auto st = cluster_->CopyData(final / "data"); !st) return utils::Fail(st.error());
      }
      auto port = cluster_->StartServer();
      if (port) {
        info->port = *port;
        return *info;
      }
      last = port.error();
      cluster_->Stop();
    }
    return utils::Fail(last);
  }

  void Stop() {
    if (cluster_) cluster_->Stop();
  }

 private:
  std::unique_ptr<Cluster> cluster_;
};

using SharedCluster = serverprocess::Shared<OwnCluster, ServerInfo>;

[[maybe_unused]] const bool kRegistered = serverprocess::StopAtEnd(&StopSharedServer);

}  // namespace

utils::Result<ServerInfo> SharedServer() { return SharedCluster::Instance().Get(); }

utils::Status Exec(const std::string& sql) {
  auto info = SharedServer();
  if (!info) return utils::Fail(info.error());
  return ExecAs(*info, info->user, info->password, info->database, sql);
}

void StopSharedServer() { SharedCluster::Instance().Stop(); }

}  // namespace pg
