#include "agent/setup/database.h"

#include <string>

#include "agent/seeders/seeders.h"
#include "agent/utils/logs.h"

namespace setup {

utils::Status PrepareDatabase(repositories::DBHandle& handle) {
  auto db = handle.Conn();
  if (!db) return utils::Fail(utils::Wrapf("Error configuring the database: ", db.error()));
  for (std::string_view sql : kCreateTables) {
    if (auto s = (*db)->Exec(std::string(sql)); !s) {
      return utils::Fail(utils::Wrapf("Error configuring the database: ", s.error()));
    }
  }
  {
    // One transaction for the whole seeding: a first start then writes the file once.
    auto tx = sqlite::Transaction::Begin(**db);
    if (!tx) return utils::Fail(utils::Wrapf("Error inserting into the database: ", tx.error()));
    if (auto s = seeders::SeedTools(**db); !s) return s;
    if (auto s = tx->Commit(); !s) {
      return utils::Fail(utils::Wrapf("Error inserting into the database: ", s.error()));
    }
  }
  if (auto s = handle.Close(); !s) {
    return utils::Fail(utils::Wrapf("Error configuring the database: ", s.error()));
  }
  return {};
}

void SetupDatabase() {
  auto handle = repositories::DBConnection();
  if (!handle)
    utils::FatalStop(utils::Wrapf("Error connecting to database: ", handle.error()).Text());
  if (auto s = PrepareDatabase(*handle); !s) utils::FatalStop(s.error().Text());
}

}  // namespace setup
