// A temporary base folder for a test: the agent's files (import.db, the run's log files under
// storage/logs) go there while it lives, and the base folder it replaced comes back after it.
#pragma once

#include <string>

#include "agent/variables/variables.h"
#include "testsupport/temp/temp.h"

namespace repositories::testing {

// Makes a fresh temporary folder the base folder; removes it and restores the base folder at
// the end.
class TempBase {
 public:
  TempBase() : saved_(variables::GPATH) { variables::GPATH = dir_.path(); }
  ~TempBase() { variables::GPATH = saved_; }
  TempBase(const TempBase&) = delete;
  TempBase& operator=(const TempBase&) = delete;

  const std::string& Dir() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string DbPath() const { return dir_.File("import.db"); }

 private:
  temp::Dir dir_{"plv-base"};
  std::string saved_;
};

}  // namespace repositories::testing
