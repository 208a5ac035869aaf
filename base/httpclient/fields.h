// The checks that a request's method and header fields pass before anything is sent. Every
// sender of the agent (the client here, the REST request helper) uses these, so a name or
// value that one refuses the other refuses too.
#pragma once

#include <string_view>

namespace httpclient {

// Whether `text` is an HTTP token: one or more of A-Z a-z 0-9 and !#$%&'*+-.^_`|~ (RFC 9110).
// Methods and header names are tokens.
bool IsToken(std::string_view text);

// Whether `value` may be sent as a header field's value: it holds no CR, LF or NUL, so it can
// neither end its field early nor add a field of its own.
bool IsHeaderValue(std::string_view value);

}  // namespace httpclient
