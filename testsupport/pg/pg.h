// A private PostgreSQL cluster for tests: started on 127.0.0.1 on a free port in a temporary
// folder, at most once per test program (on first use), and stopped with the folder removed at
// the end of the program, also when the program dies: a small reaper process, started with the
// cluster, stops it and removes the folder as soon as the test program is gone.
//
// The cluster is a copy of a template that the first test process to need one initialises
// (under a lock file, in "plv-pg-template-u<uid>" of the temporary folder) and that every later
// process and run copies instead of running initdb again.
//
// Logins use passwords (scram-sha-256). The test role owns its own database; its password holds
// a blank, ";" and "}" so that connection code is shown to carry such values through. It owns a
// second database whose DateStyle is 'SQL, DMY' (dates as 04/03/2026), as a site's may be.
#pragma once

#include <string>

#include "base/error/error.h"

namespace pg {

struct ServerInfo {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string database;       // owned by `user`
  std::string dmyDatabase;    // owned by `user`, with DateStyle 'SQL, DMY'
  std::string user;           // the test role
  std::string password;       // its password
  std::string adminUser;      // a superuser of the cluster
  std::string adminPassword;  // its password
};

// The cluster of this test program, started on the first call. A cluster that could not be
// started gives the same error on every call, with what the server tools printed.
utils::Result<ServerInfo> SharedServer();

// Runs one SQL text (one or more statements, no results wanted) as the test role on the test
// database: fixtures create their tables and rows with it.
utils::Status Exec(const std::string& sql);

// Stops the cluster now and removes its folder (also done at the end of the program).
void StopSharedServer();

}  // namespace pg
