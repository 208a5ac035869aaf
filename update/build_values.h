// Values fixed when the updater is built (see update/CMakeLists.txt).
#pragma once

#include <string>

namespace update::build {

// The download area's base URL; empty when the build set none.
std::string RootURL();
// PEM of the Ed25519 public key that signs published programs; empty when the build set none.
std::string PublicKeyPem();

}  // namespace update::build
