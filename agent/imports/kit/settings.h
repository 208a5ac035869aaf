// The connection's settings as an importer reads them from the hub's settings map.
//
//   const auto& s = params.Result.Settings;
//   config.Url = kit::Setting(s, "url");
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kit {

// The value of `key` (matched exactly); empty text when the map has no such key.
std::string Setting(const std::map<std::string, std::string>& settings, std::string_view key);

}  // namespace kit
