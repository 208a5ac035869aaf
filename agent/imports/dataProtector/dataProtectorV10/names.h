// Texts the importer checks or forms itself: policy names in upper case, the session names that
// may go to the command bridge, and the server's host name.
#pragma once

#include <string>
#include <string_view>

namespace dataProtectorV10 {

// `text` with every letter in upper case by Unicode's simple case mapping, one code point for
// one ("täglich" gives "TÄGLICH", "ß" stays). Bytes that are not valid UTF-8 are kept as they
// are. BackupSpec and session names go through this one function, so the policy pairs and
// the sessions of a backup spec carry the same name.
//
// Local helper, meant for the core text helpers (base/utils/strings.h) once another importer
// needs it.
std::string UpperName(std::string_view text);

// Whether a session name may be sent to the command bridge, which runs a command line on the
// product's server: 1 to 128 bytes of ASCII letters, digits, "/", "-", "_" and ".", the first a
// letter or digit. Such a name can never become an option or a further word of that line.
bool IsBridgeSessionName(std::string_view name);

// Whether `host` names a server by itself: a host name or IPv4 address (ASCII letters,
// digits, "-", "_", "."), or an IPv6 address in brackets (hexadecimal digits, ":" and "."). No
// scheme, user, port or path: the login's password must not go to another host or path.
bool IsHostname(std::string_view host);

}  // namespace dataProtectorV10
