// pgbouncer (the Debian package) in front of the test program's PostgreSQL cluster
// (testsupport/pg), as sites run a connection pooler: on 127.0.0.1 on a free port, in a temporary
// folder of its own, started at most once per test program (on first use), and stopped with its
// folder removed at the end of the program, also when the program dies: a small reaper process,
// started with it, stops it and removes the folder as soon as the test program is gone.
//
// Clients must speak TLS to it (a certificate of a CA made in its folder, for 127.0.0.1), and it
// speaks TLS to the server, through a TLS relay (testsupport/tlsrelay) in front of the cluster.
// Logins use the test role and its password (scram-sha-256 on both sides). Run as root, it runs
// as the user postgres, as the cluster does (pgbouncer refuses to run as root).
//
// It serves three databases, each a pool of its own:
//  - `database`: the test database, transaction pooling, at most one server connection, so that
//    every client of the pool is handed the same server connection, one transaction at a time;
//  - `dmyDatabase`: the test role's database whose DateStyle is 'SQL, DMY', pooled the same way;
//  - `sessionDatabase`: the test database, session pooling (a server connection per client).
//
//   auto pooler = pgbouncer::SharedPooler();
//   ... a client on pooler->host:pooler->port, sslmode "require", dbname pooler->database ...
#pragma once

#include <string>

#include "base/error/error.h"

namespace pgbouncer {

struct PoolerInfo {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string database;         // transaction pooling
  std::string dmyDatabase;      // transaction pooling, DateStyle 'SQL, DMY'
  std::string sessionDatabase;  // session pooling
  std::string caFile;           // the CA of the pooler's certificate
};

// The pooler of this test program, started on the first call (with the cluster, when that is not
// running yet). One that could not be started gives the same error on every call, with what
// pgbouncer printed.
utils::Result<PoolerInfo> SharedPooler();

// Stops the pooler now and removes its folder (also done at the end of the program).
void StopSharedPooler();

}  // namespace pgbouncer
