// Test helper: a temporary base folder with a prepared import.db.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/variables/variables.h"

namespace repositories::testing {

// Makes a fresh temporary folder the base folder; removes it and restores the base folder at
// the end.
class TempBase {
 public:
  TempBase() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plv-repo-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made != nullptr) dir_ = made;
    saved_ = variables::GPATH;
    variables::GPATH = dir_;
  }
  ~TempBase() {
    variables::GPATH = saved_;
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempBase(const TempBase&) = delete;
  TempBase& operator=(const TempBase&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string DbPath() const { return dir_ + "/import.db"; }

 private:
  std::string dir_;
  std::string saved_;
};

}  // namespace repositories::testing
