// The export file: an SQLite file with the tables job_sessions, policies and
// restore_evidences, every value an encrypted cell (see encryption.h and inserts.h).
#pragma once

#include <string>

#include "agent/sqlite/sqlite.h"
#include "base/error/error.h"

namespace database {

// Opens, or creates, the file `name`.db in the folder `dir` and creates the three tables
// when they are missing (an existing file keeps its rows). The file and its journal are created
// 0600 whatever the umask, an existing file is narrowed to 0600. The handle belongs to the caller.
// Errors: "failed to open database: %v", "failed to connect: %v", and
// "failed to create table <table>: %v" around "failed to create <table> table: %v".
utils::Result<sqlite::Database> CreateEncryptedDatabase(const std::string& dir,
                                                        const std::string& name);

}  // namespace database
