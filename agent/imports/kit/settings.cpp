#include "agent/imports/kit/settings.h"

namespace kit {

std::string Setting(const std::map<std::string, std::string>& settings, std::string_view key) {
  auto it = settings.find(std::string(key));
  return it == settings.end() ? std::string() : it->second;
}

}  // namespace kit
