// Seeding of the tools table with the registry's tool names.
#pragma once

#include <string>

#include "agent/sqlite/sqlite.h"
#include "base/error/error.h"

namespace seeders {

// Adds every tool name of the registry that tools does not hold yet. The error's text is the
// message of the start-up's fatal stop ("Error querying the database: ..." or "Error inserting
// into the database: ...").
utils::Status SeedTools(sqlite::Database& db);

// Adds `name` to tools unless a row with that name is there.
utils::Status addTool(sqlite::Database& db, const std::string& name);

}  // namespace seeders
