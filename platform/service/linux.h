// The Linux service manager: systemd.
//
// A process runs as a service when systemd started it with $NOTIFY_SOCKET set (a unit of
// Type=notify). The states running and stop pending are reported on that socket as "READY=1"
// and "STOPPING=1"; SIGTERM arrives as the request stop and SIGINT as shutdown. The event log
// is syslog, written as datagrams to a unix socket (/dev/log unless told otherwise).
#pragma once

#include <memory>
#include <string>

#include "platform/service/service.h"

namespace svc {

inline constexpr const char* kDefaultSyslogSocket = "/dev/log";

struct LinuxOptions {
  std::string syslogSocket = kDefaultSyslogSocket;  // where OpenEventLog writes
};

std::unique_ptr<Manager> NewLinuxManager(LinuxOptions options = {});

// Sends one notify-protocol message ("READY=1") to the socket at `address`: an absolute path,
// or "@" followed by a name in the abstract namespace.
utils::Status Notify(const std::string& address, const std::string& message);

// A logger that writes each message as one syslog datagram (facility daemon, severity error)
// under the identifier `source` (blanks written as "-", as a syslog identifier has none) to the
// unix datagram socket at `socketPath` (a path, or "@" and an abstract name). A message too
// long for one datagram is sent in consecutive parts.
utils::Result<std::unique_ptr<Logger>> OpenSyslog(const std::string& source,
                                                  const std::string& socketPath);

}  // namespace svc
