#include "agent/seeders/seeders.h"

#include "agent/imports/registry.h"

namespace seeders {

utils::Status addTool(sqlite::Database& db, const std::string& name) {
  bool present = false;
  {
    auto q = db.Prepare("SELECT name FROM tools WHERE name = ? LIMIT 1");
    if (!q) return utils::Fail(utils::Wrapf("Error querying the database: ", q.error()));
    if (auto s = q->BindText(1, name); !s) {
      return utils::Fail(utils::Wrapf("Error querying the database: ", s.error()));
    }
    auto row = q->Step();
    if (!row) return utils::Fail(utils::Wrapf("Error querying the database: ", row.error()));
    present = *row;
  }
  if (present) return {};
  auto ins = db.Prepare("INSERT INTO tools (name) VALUES (?)");
  if (!ins) return utils::Fail(utils::Wrapf("Error inserting into the database: ", ins.error()));
  if (auto s = ins->BindText(1, name); !s) {
    return utils::Fail(utils::Wrapf("Error inserting into the database: ", s.error()));
  }
  if (auto s = ins->Run(); !s) {
    return utils::Fail(utils::Wrapf("Error inserting into the database: ", s.error()));
  }
  return {};
}

utils::Status SeedTools(sqlite::Database& db) {
  for (const std::string& name : imports::GetToolNames()) {
    if (auto s = addTool(db, name); !s) return s;
  }
  return {};
}

}  // namespace seeders
