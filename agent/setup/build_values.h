// Values fixed when the program is built (generated into the kestrum program only).
#pragma once

#include <string_view>

namespace setup {

// The agent's version text, from the project version.
std::string_view BuiltVersion();

// The request-signing secret that the build was given; empty when it was given none.
std::string_view BuiltSigningSecret();

}  // namespace setup
