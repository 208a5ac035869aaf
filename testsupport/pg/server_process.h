// What the servers that a test program starts for itself (the PostgreSQL cluster, pgbouncer in
// front of it) have in common: a temporary folder with a reaper process that stops the server
// and removes the folder as soon as the test program is gone, however it ends; the user
// postgres that they run as when the test program runs as root (both refuse to run as root);
// and one instance per test program, started on first use and stopped at its end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace serverprocess {

// $TMPDIR, or /tmp.
std::filesystem::path TempParent();

// The end of a file (a server's log), at most `max` bytes.
std::string Tail(const std::filesystem::path& file, std::size_t max = 2000);

// A port of 127.0.0.1 that is free now (a server started on it may still find it taken).
utils::Result<int> FreePort();

// Waits for a child process to end and gives its status.
int WaitFor(pid_t pid);

// `s` between two `quote` characters, each `quote` in it doubled.
std::string Quoted(std::string_view s, char quote);

// The user a server runs as: the user postgres when the test program runs as root, else the
// test program's own user.
class ServerUser {
 public:
  // Fails when the test program runs as root and there is no user postgres.
  static utils::Result<ServerUser> Get();

  bool IsPostgres() const { return asPostgres_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }
  // Hands a file or folder to the user postgres (nothing to do when the server runs as we do).
  utils::Status Give(const std::filesystem::path& path) const;

 private:
  bool asPostgres_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Makes the folder "<parent>/<prefix>XXXXXX" (mode 0700) and hands it to `user`.
utils::Result<std::filesystem::path> MakeDir(const std::filesystem::path& parent,
                                             std::string_view prefix, const ServerUser& user);

// A process that cleans up after a server: `script`, run by /bin/sh in a session of its own
// (so that a signal to the test program's group does not take it along), reads its standard
// input, a pipe that only this object writes to, up to its end. The end comes when Finish()
// closes the pipe, or when the test program is gone, however it ended.
class Reaper {
 public:
  Reaper() = default;
  ~Reaper() { Finish(); }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Starts `script` with `name` as its $0 and `args` as $1, $2, ...
  utils::Status Start(const char* script, const std::string& name,
                      const std::vector<std::string>& args);
  // Sends the script one line of input (`line` ends with a newline).
  void Tell(std::string_view line) const;
  // Closes the pipe and waits until the script has done its work.
  void Finish();

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

// The one server of a test program that all its tests share, started by the first Get() (with
// `Server::Start()`, which gives a utils::Result<Info>) and stopped with `Server::Stop()`. A
// server that could not be started gives the same error on every call.
template <typename Server, typename Info>
class Shared {
 public:
  static Shared& Instance() {
    static Shared* s = new Shared();  // lives until exit; StopAtEnd stops the server
    return *s;
  }

  utils::Result<Info> Get() {
    std::lock_guard lock(mu_);
    if (!result_) {
      server_ = std::make_unique<Server>();
      result_ = server_->Start();
      if (!*result_) server_->Stop();
    }
    return *result_;
  }

  void Stop() {
    std::lock_guard lock(mu_);
    if (server_) server_->Stop();
  }

 private:
  Shared() = default;

  std::mutex mu_;
  std::unique_ptr<Server> server_;
  std::optional<utils::Result<Info>> result_;
};

// Has GoogleTest call `stop` after the last test of the program. Gives true, for a constant at
// namespace scope that registers it when the program starts.
bool StopAtEnd(void (*stop)());

}  // namespace serverprocess
