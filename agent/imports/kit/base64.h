// Standard Base64 (RFC 4648, section 4: "A-Za-z0-9+/" with "=" padding), as Basic
// authorization headers and some product fields use it.
//
//   headers["Authorization"] = kit::BasicAuthorization(clientId, secret);
//   auto raw = kit::Base64Decode(field);
//   if (!raw) return utils::Fail(raw.error());
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kit {

// The padded Base64 text of `data`'s bytes; empty for empty input.
std::string Base64Encode(std::string_view data);

// The bytes of a padded Base64 text. Line breaks (CR, LF) are skipped; any other byte outside
// the alphabet, a missing or misplaced "=", or a length that is not a multiple of four fails
// with "invalid Base64 data at input byte %d" (the offset only, never the text).
utils::Result<std::string> Base64Decode(std::string_view text);

// "Basic " followed by the Base64 of `user`, ":" and `password`. The password and the value
// become secrets of the run (utils::AddBasicSecret).
std::string BasicAuthorization(std::string_view user, std::string_view password);

}  // namespace kit
