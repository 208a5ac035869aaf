// Test helpers: a temporary folder removed with everything in it, whole-file reads and writes,
// an environment variable set for one scope, and a datagram socket to receive on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace temp {

class Dir {
 public:
  // A new folder (mode 0700) under $TMPDIR or /tmp, named `prefix` and six random characters.
  static utils::Result<Dir> Create(std::string_view prefix = "plv-test");
  // The same for a fixture member: path() is empty (and error() says why) when it failed.
  explicit Dir(std::string_view prefix = "plv-test");
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  // path() + "/" + name
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string error_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces a file's content.
void WriteFile(const std::string& path, std::string_view content);

// Sets (or, given nullptr, removes) an environment variable and restores it at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A local datagram socket bound to `address`: a path, or an abstract name after "@".
class DatagramSocket {
 public:
  explicit DatagramSocket(std::string address);
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  const std::string& address() const { return address_; }
  // Empty when the socket is bound, else why not.
  const std::string& error() const { return error_; }
  // The next datagram, or nullopt after `timeoutMs`.
  std::optional<std::string> Receive(int timeoutMs);

 private:
  std::string address_;
  std::string error_;
  int fd_ = -1;
};

}  // namespace temp
