// Reading settings.ini, the agent's hub addresses.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace setup {

// The name of the settings file in the base folder.
inline constexpr std::string_view kConfigFile = "settings.ini";

// What the agent reads of settings.ini.
struct Settings {
  std::string GlobalUrl;   // [GLOBAL] URL
  std::string HubUrl;      // [HUB] URL
  bool HubActive = false;  // [HUB] ACTIVE
};

// The truth rule of [HUB] ACTIVE: 1, t, T, true, TRUE, True, YES, yes, Yes, y, ON, on, On.
bool IsActiveValue(std::string_view value);

// Whether nothing exists at `path` (other failures to look, like a folder without search
// permission, are left to LoadSettings).
bool SettingFileMissing(const std::string& path);

// Reads and parses the INI file at `path`. The error's text says why the file could not be
// loaded (it can't be read, or the line number of the first line that is not valid INI).
utils::Result<Settings> LoadSettings(const std::string& path);

// The start-up step: reads settings.ini of the base folder into the process-wide settings.
// When the file is missing or can't be loaded it prints why on `out`, waits for a line (or the
// end) of `in` and ends the program with status 1.
void Setting(std::istream& in, std::ostream& out);

}  // namespace setup
