// One pass of the updater: ask the installed agent for its version, read the published one,
// replace the agent program when the two differ, run the agent's increment and hand back what
// it printed.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "base/error/error.h"
#include "platform/names/names.h"
#include "base/process/process.h"
#include "update/fileManipulate/fileManipulate.h"
#include "update/transfer/transfer.h"

namespace update {

struct Settings {
  // The download area's base URL, ending in "/"; every download-area URL is this followed by a
  // relative part. Empty: the version read fails.
  std::string rootURL;
  // PEM of the Ed25519 public key that signs published programs. Empty: every download fails.
  std::string publicKeyPem;
  const names::Platform* platform = &names::Current();
};

// Starts a program and returns its standard output when it ended with status 0.
using Runner = std::function<utils::Result<std::string>(const process::Command&)>;

class Updater {
 public:
  // `runner` defaults to process::Output, `rename` to rename(2).
  Updater(Settings settings, transfer::Fetcher& fetcher, Runner runner = {},
          fileManipulate::RenameFn rename = {});

  // The install folder of the option "path"; empty: the working folder.
  void setCurrentPath(std::string path) { currentPath_ = std::move(path); }
  const std::string& currentPath() const { return currentPath_; }
  // The published version text, as the last version read left it.
  const std::string& latestVersion() const { return latestVersion_; }

  // Runs the agent with `arg` (and "--path=<currentPath>" when a path is set) and returns its
  // standard output. Errors: "Error while calling agent: : <why>".
  utils::Result<std::string> callImportAgent(const std::string& arg);
  // Whether the installed version equals the published one, byte for byte. The installed
  // agent is asked first. Errors are callImportAgent's or "failed to get latest version: ...".
  utils::Result<bool> isUpdated();
  // Downloads, checks and installs the published agent of latestVersion(). Errors: "failed to
  // download file: ...".
  utils::Status processUpdate();

  // The pass after the command line was read: the increment run's output followed by one
  // line end, or the error that ended the pass (its text is the fatal message).
  utils::Result<std::string> Pass();

  // The URL of the published agent for `version`: rootURL, the version as one escaped path
  // segment, the platform's download folder and the agent's file name.
  std::string AgentURL(const std::string& version) const;

 private:
  Settings settings_;
  transfer::Fetcher& fetcher_;
  Runner runner_;
  fileManipulate::RenameFn rename_;
  std::string currentPath_;
  std::string latestVersion_;
};

// The program: reads the command line (option "path"), runs the pass and writes its output
// to `out`, or the fatal line to `err`. Returns the exit status: 0 after the increment run's
// output, 1 after a fatal message, 2 on a command-line error (0 for a help request).
int Main(int argc, const char* const* argv, const Settings& settings, transfer::Fetcher& fetcher,
         std::ostream& out, std::ostream& err);

// "YYYY/MM/DD hh:mm:ss <message>\n" in local time: the form of a fatal message.
std::string FatalLine(const std::string& message);

}  // namespace update
