#include "agent/components/components.h"

#include "platform/console/select.h"

namespace components {

utils::Result<std::string> Input(const std::string& text) { return console::Prompt(text); }

utils::Result<std::string> Select(const std::vector<std::string>& options) {
  return console::Select(options, console::SelectOptions{});
}

}  // namespace components
