// The names and folders that differ between the platforms the agent ships for: program file
// names, the download area's per-platform folder, the install folder and how a program in the
// working folder is named. Code that builds a path or URL from them takes the table it is
// given, so the Windows values are exercised on Linux too.
#pragma once

#include <string>
#include <string_view>

namespace names {

struct Platform {
  std::string_view agent;              // the import agent's program file
  std::string_view updater;            // the updater's program file
  std::string_view monitor;            // the monitor service's program file
  std::string_view downloadFolder;     // between a version and the program in the download area
  std::string_view workingFolder;      // prefix naming a file in the working folder
  std::string_view programFiles;       // parent of the install folder
  std::string_view installFolderName;  // the install folder's own name
  char separator;                      // path separator
};

// "kestrum", "refresco", "vigilor", "/Linux/X64/", "./", "/opt", "Palvera".
extern const Platform kLinux;
// "kestrum.exe", "refresco.exe", "vigilor.exe", "/Windows/X64/", ".\", "C:\Program Files
// (x86)", "Palvera".
extern const Platform kWindows;

// The table of the platform this program was built for.
const Platform& Current();

// `folder` and `name` joined with the platform's separator and cleaned: repeated separators
// folded, "." elements dropped, ".." elements resolved against what precedes them, no trailing
// separator. On Windows both "/" and "\" separate and a leading drive ("C:") is kept. An empty
// result is ".". Empty arguments are skipped.
std::string JoinPath(const Platform& platform, std::string_view folder, std::string_view name);

// The cleaned form of one path by the rules of JoinPath.
std::string CleanPath(const Platform& platform, std::string_view path);

// The install folder: programFiles joined with installFolderName ("/opt/Palvera").
std::string InstallFolder(const Platform& platform);

// The agent named in the working folder, as the updater starts it without a folder:
// "./kestrum" (".\kestrum.exe" on Windows). Not cleaned: the prefix is what keeps a program
// start from searching the PATH.
std::string AgentInWorkingFolder(const Platform& platform);

// The published program's path below a version in the download area: downloadFolder followed
// by the agent ("/Linux/X64/kestrum").
std::string PublishedAgentPath(const Platform& platform);

}  // namespace names
