// The text prompt and the selection list, as the menu uses them.
#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"

namespace components {

// Shows `text` followed by ": " and gives the typed line without its line end.
utils::Result<std::string> Input(const std::string& text);

// Shows the options under "Please select an option", five at a time, and gives the text of
// the chosen one.
utils::Result<std::string> Select(const std::vector<std::string>& options);

}  // namespace components
