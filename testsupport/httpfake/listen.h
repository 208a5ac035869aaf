// The listening socket of the stand-ins: TCP on an IPv4 address of this machine.
#pragma once

#include <string>

#include "base/error/error.h"

namespace httpfake {

struct Listener {
  int fd = -1;    // listening, close-on-exec; the caller closes it
  int port = 0;   // the port it listens on
};

// Listens on `address`:`port` (port 0: a free one) with SO_REUSEADDR, and SO_RCVBUF set to
// `receive_buffer` when it is positive. Errors: "socket: <reason>", "not an IPv4 address:
// <address>", "bind/listen on <address>: <reason>"; nothing stays open after one.
utils::Result<Listener> Listen(const std::string& address, int port, int backlog,
                               int receive_buffer = 0);

}  // namespace httpfake
