// A temporary folder for a test, removed with everything in it when the object goes.
#pragma once

#include <string>

#include "agent/utils/error.h"

namespace httpfake {

class TempDir {
 public:
  // A new folder (mode 0700) under $TMPDIR or /tmp.
  static utils::Result<TempDir> Create();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace httpfake
