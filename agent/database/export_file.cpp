#include "agent/database/export_file.h"

#include <filesystem>

#include "agent/database/statements.h"

namespace database {
namespace {

utils::Status createTableJobSessions(sqlite::Database& db) {
  if (auto s = db.Exec(kCreateJobSessionsSql); !s) {
    return utils::Fail(utils::Wrapf("failed to create job_sessions table: ", s.error()));
  }
  return {};
}

utils::Status createTablePolicies(sqlite::Database& db) {
  if (auto s = db.Exec(kCreatePoliciesSql); !s) {
    return utils::Fail(utils::Wrapf("failed to create policies table: ", s.error()));
  }
  return {};
}

utils::Status createTableRestoreEvidences(sqlite::Database& db) {
  if (auto s = db.Exec(kCreateRestoreEvidencesSql); !s) {
    return utils::Fail(utils::Wrapf("failed to create restore_evidences table: ", s.error()));
  }
  return {};
}

}  // namespace

utils::Result<sqlite::Database> CreateEncryptedDatabase(const std::string& dir,
                                                        const std::string& name) {
  const std::string path = (std::filesystem::path(dir) / (name + ".db")).string();
  if (path.find('\0') != std::string::npos) {
    return utils::Fail(
        utils::Wrapf("failed to open database: ", utils::Error("the file path holds a NUL byte")));
  }
  // Opening the handle opens the file, creating it when it does not exist; the file and its
  // journal are owner-only, as is the work folder.
  auto db = sqlite::Database::OpenOwnerOnly(path);
  if (!db) return utils::Fail(utils::Wrapf("failed to connect: ", db.error()));

  struct Step {
    const char* prefix;
    utils::Status (*create)(sqlite::Database&);
  };
  for (const Step& step :
       {Step{"failed to create table job_sessions: ", createTableJobSessions},
        Step{"failed to create table policies: ", createTablePolicies},
        Step{"failed to create table restore_evidences: ", createTableRestoreEvidences}}) {
    if (auto s = step.create(*db); !s) {
      (void)db->Close();
      return utils::Fail(utils::Wrapf(step.prefix, s.error()));
    }
  }
  return std::move(*db);
}

}  // namespace database
