// The two version texts the updater compares: the installed agent's and the published one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "update/transfer/transfer.h"

namespace versionControl {

// The version file in the download area.
inline constexpr std::string_view versionFile = "version.txt";
// The longest first line of the version file, its "\n" included, that is read as a version.
inline constexpr std::size_t kMaxVersionLine = 64 * 1024;

// Runs the agent with one argument and returns its standard output (the updater's
// callImportAgent).
using AgentCall = std::function<utils::Result<std::string>(const std::string& arg)>;

// The version text of a version file's body: the bytes up to the first "\n", with one "\r"
// right before it removed, and no other white space removed. A body without "\n" gives the
// whole body (one final "\r" removed). A first line that does not fit in kMaxVersionLine bytes
// gives the empty text, as does an empty body.
std::string FirstLine(std::string_view body);

// The installed agent's answer to "--version", white space removed at both ends. The agent
// call's error is returned as it is.
utils::Result<std::string> getCurrentVersion(const AgentCall& callImportAgent);

// GETs rootURL followed by the version file and returns its first line. Errors read
// "failed to get latest version: ...".
utils::Result<std::string> getLatestVersion(transfer::Fetcher& fetcher, const std::string& rootURL);

}  // namespace versionControl
