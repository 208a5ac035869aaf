// The login: the keyword/value pairs handed to the client library, the host's addresses, and
// the login at each of them in turn, step by step, each under its own limit; then the check that
// the server answers and the DateStyle that the row conversion reads.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "agent/sqlDrivers/postgres/exchange.h"
#include "agent/sqlDrivers/postgres/postgres.h"
#include "agent/utils/redact.h"

namespace postgres {
namespace {

// How a login at one address ended.
struct LoginEnd {
  utils::Error error;     // why it failed; none: it logged in
  bool timedOut = false;  // it did not finish within its limit
  bool answered = false;  // the server took the startup message and refused the login
};

// Whether the server had taken the startup message when the login was at `status`: from then
// on, a failure is the server's answer (or its end of the connection going away), which ends
// the login instead of giving way to the next address.
bool PastStartup(ConnStatusType status) {
  switch (status) {
    case CONNECTION_AWAITING_RESPONSE:
    case CONNECTION_AUTH_OK:
    case CONNECTION_SETENV:
    case CONNECTION_CHECK_WRITABLE:
    case CONNECTION_CONSUME:
    case CONNECTION_CHECK_TARGET:
    case CONNECTION_CHECK_STANDBY:
      return true;
    default:
      return false;
  }
}

// Takes a connection that PQconnectStartParams began through the login, waiting at most
// `limit` in all.
LoginEnd LogIn(PGconn* conn, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // Before the first PQconnectPoll, as if it had asked to write.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  ConnStatusType polled = PQstatus(conn);  // where the last step started
  for (;;) {
    if (polling == PGRES_POLLING_FAILED || PQstatus(conn) == CONNECTION_BAD) {
      return {ConnectionError(conn), false, PastStartup(polled)};
    }
    if (polling == PGRES_POLLING_OK) return {};
    const bool reading = polling == PGRES_POLLING_READING;
    const Held held = reading ? HeldAboveSocket(conn) : Held::kNothing;
    if (held != Held::kSome) {
      // The socket may change from one step to the next (the next host of a list, a retry
      // without TLS).
      const int fd = PQsocket(conn);
      if (fd < 0) return {ConnectionError(conn), false, false};
      const int revents = AwaitSocket(fd, reading ? POLLIN : POLLOUT, deadline, held);
      if (revents < 0) return {utils::Error("waiting for the server failed"), false, false};
      if (revents == 0 && Clock::now() >= deadline) {
        return {utils::Error(
                    fmt::format("the login did not finish within {}", driver::FormatLimit(limit))),
                true, false};
      }
      if (revents == 0 && held != Held::kUnknown) continue;  // woken to look at the deadline
    }
    polled = PQstatus(conn);
    polling = PQconnectPoll(conn);
  }
}

// Whether the client library takes `host` itself, as it stands: empty (its default) or a socket
// folder.
bool LibraryReadsHost(const std::string& host) {
  return host.empty() || host.front() == '/' || host.front() == '@';
}

bool IsNumericAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The items of a comma list, as the client library reads one (no blanks taken off; "" is one
// empty item).
std::vector<std::string> CommaItems(const std::string& list) {
  std::vector<std::string> items;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = list.find(',', from);
    items.push_back(list.substr(from, comma - from));
    if (comma == std::string::npos) return items;
    from = comma + 1;
  }
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// One host of the list, and the port to reach it at.
struct Target {
  std::string host;
  std::string port;
};

// The hosts of `hosts` with their ports, as the client library pairs them: one port for every
// host, or one per host in the same order.
utils::Result<std::vector<Target>> Targets(const std::string& hosts, const std::string& ports) {
  const std::vector<std::string> names = CommaItems(hosts);
  const std::vector<std::string> numbers = CommaItems(ports);
  if (numbers.size() != 1 && numbers.size() != names.size()) {
    return utils::Fail(
        fmt::format("could not match {} port numbers to {} hosts", numbers.size(), names.size()));
  }
  std::vector<Target> targets;
  for (std::size_t i = 0; i < names.size(); ++i) {
    targets.push_back({names[i], numbers.size() == 1 ? numbers[0] : numbers[i]});
  }
  return targets;
}

// The client library names an address that it was given as the address alone
// ("connection to server at "::1", port 5432 failed: ..."): the host name goes with it, as it
// does when the library looks the name up itself ("... at "db.example" (::1), port 5432 ...").
std::string NameTheHost(std::string text, const Target& target, const std::string& address) {
  const std::string alone =
      fmt::format("connection to server at \"{}\", port {} failed: ", address, target.port);
  const std::string named = fmt::format(
      "connection to server at \"{}\" ({}), port {} failed: ", target.host, address, target.port);
  for (std::size_t at = text.find(alone); at != std::string::npos;
       at = text.find(alone, at + named.size())) {
    text.replace(at, alone.size(), named);
  }
  return text;
}

// Logs in with `params` (keyword, value): at each host of the list in turn, and at each address
// of a host name in turn (see PostgresDriver::SetResolver), each with `limit`; the notices go to
// `notices` from the start. The connection that logged in goes to `conn`. The error names the
// failure of each host and address, one a line.
utils::Error LogInAtEachAddress(const std::vector<std::pair<std::string, std::string>>& params,
                                const PostgresDriver::Resolver& resolver,
                                std::chrono::milliseconds limit, NoticeLog& notices,
                                PGconn*& conn) {
  std::string hosts;
  std::string ports;
  for (const auto& [k, v] : params) {
    if (k == "host") hosts = v;
    if (k == "port") ports = v;
  }
  auto targets = Targets(hosts, ports);
  if (!targets) return targets.error();
  std::vector<std::string> failures;
  for (const Target& target : *targets) {
    // Empty: the host as it stands, in one login.
    std::vector<std::string> addresses;
    if (!LibraryReadsHost(target.host) && !IsNumericAddress(target.host)) {
      auto resolved = resolver ? resolver(target.host) : ResolveHost(target.host);
      if (resolved && resolved->empty()) {
        resolved = utils::Fail(fmt::format(
            "could not translate host name \"{}\" to address: no address", target.host));
      }
      if (!resolved) {
        failures.push_back(resolved.error().Text());
        continue;
      }
      addresses = std::move(*resolved);
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(addresses.size(), 1); ++i) {
      std::vector<const char*> keys;
      std::vector<const char*> values;
      for (const auto& [k, v] : params) {
        keys.push_back(k.c_str());
        values.push_back(k == "host"   ? target.host.c_str()
                         : k == "port" ? target.port.c_str()
                                       : v.c_str());
      }
      if (!addresses.empty()) {
        // The address to connect to; the name stays the host, for TLS and for messages.
        keys.push_back("hostaddr");
        values.push_back(addresses[i].c_str());
      }
      keys.push_back(nullptr);
      values.push_back(nullptr);
      // Step by step, so that the notice receiver is in place before the server can send
      // anything, and every wait of the login is bounded. expand_dbname 0: the database name is
      // a name, never read as connection settings.
      PGconn* attempt = PQconnectStartParams(keys.data(), values.data(), 0);
      if (attempt == nullptr) return utils::Error("out of memory making the connection");
      PQsetNoticeReceiver(attempt, OnNotice, &notices);
      const LoginEnd end = LogIn(attempt, limit);
      if (!end.error) {
        conn = attempt;
        return {};
      }
      PQfinish(attempt);
      // The client library names the host in its own errors; the limit's is ours.
      std::string text = end.error.Text();
      if (!addresses.empty()) {
        text = end.timedOut ? fmt::format("connection to server at \"{}\" ({}), port {} failed: {}",
                                          target.host, addresses[i], target.port, text)
                            : NameTheHost(std::move(text), target, addresses[i]);
      } else if (end.timedOut && !LibraryReadsHost(target.host)) {
        text = fmt::format("connection to server at \"{}\", port {} failed: {}", target.host,
                           target.port, text);
      }
      failures.push_back(std::move(text));
      // A server that refused the login ends it, as the client library's own login does: the
      // other hosts are not tried.
      if (end.answered) return utils::Error(Lines(failures));
    }
  }
  return utils::Error(Lines(failures));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ConnectionParams(const PostgresConfig& c) {
  return {
      {"host", c.DatabaseHost},
      {"port", std::to_string(c.DatabasePort)},
      {"dbname", c.DatabaseName},
      {"user", c.Username},
      {"password", c.Password},
      {"sslmode", "prefer"},
      {"connect_timeout", std::to_string(kLoginTimeoutSeconds)},
      {"client_encoding", "UTF8"},
  };
}

utils::Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return utils::Fail(
        fmt::format("could not translate host name \"{}\" to address: {}", host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      addresses.emplace_back(text);
    }
  }
  if (addresses.empty()) {
    return utils::Fail(
        fmt::format("could not translate host name \"{}\" to address: no address", host));
  }
  return addresses;
}

utils::Status PostgresDriver::Setup(const driver::Config& config) {
  PostgresConfig next;
  if (auto st = driver::ReadFields(config, {{"DatabaseHost", &next.DatabaseHost},
                                            {"DatabasePort", &next.DatabasePort},
                                            {"DatabaseName", &next.DatabaseName},
                                            {"Username", &next.Username},
                                            {"Password", &next.Password}});
      !st) {
    return st;
  }
  config_ = std::move(next);
  return {};
}

utils::Status PostgresDriver::Connect() {
  auto link = std::make_unique<Link>();
  const utils::Error cause = LogInAtEachAddress(ConnectionParams(config_), resolver_, loginLimit_,
                                                link->notices, link->conn);
  if (cause) {
    link->notices.End();
    link.reset();
    std::printf("database failed to initialise: %s\n", utils::Redact(cause.Text()).c_str());
    std::fflush(stdout);
    return utils::Fail(utils::Wrapf("error connecting to PostgreSQL: ", cause));
  }
  PGconn* conn = link->conn;
  // Statements are sent and read without blocking, so that each wait has its deadline.
  if (PQsetnonblocking(conn, 1) != 0) {
    utils::Error err = ConnectionError(conn);
    link->notices.End();
    return utils::Fail(utils::Wrapf("error connecting to PostgreSQL: ", err));
  }
  // Does the server answer a statement? The check and the DateStyle setting share one time limit.
  const Limits limits = Limits::From(timeLimit_, drainLimit_);
  bool lost = false;
  const utils::Error pingErr = RunWithoutRows(conn, "", limits, lost);
  link->notices.End();
  if (pingErr) return utils::Fail(utils::Wrapf("error pinging PostgreSQL: ", pingErr));
  // At every login, whatever DateStyle the server reports: a setting of the session outranks the
  // server's configuration file, which a reload can change under a session at any time.
  utils::Error err = SetIsoDates(conn, limits, lost);
  link->notices.End();
  if (err) return utils::Fail(utils::Wrapf("error connecting to PostgreSQL: ", err));
  std::lock_guard lock(mu_);
  link_ = std::move(link);  // a new connection replaces the old one
  closedFor_.clear();
  return {};
}

}  // namespace postgres
