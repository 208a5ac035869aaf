// Filling the export file: one call per table, every field written as an encrypted cell.
//
// Each call sets "PRAGMA synchronous = OFF" and "PRAGMA journal_mode = MEMORY", writes all its
// rows through one prepared statement inside one transaction, and commits. Encryption runs on
// a fixed pool of worker threads (one cipher context each) while the calling thread alone
// writes the rows. The list is cut into chunks of 1000 records that the workers encrypt
// together, at most two chunks ahead of the writer; the writer takes each chunk once all its
// records are encrypted and writes its rows in list order, so every row of a chunk lands
// before any row of the next one.
//
// On any failure the transaction is rolled back (the table keeps none of the call's rows),
// every worker has ended, and the error is one of:
//   "failed to set synchronous pragma: %v", "failed to set journal_mode pragma: %v",
//   "failed to begin transaction: %v", "failed to prepare statement: %v",
//   "encryption error: %v", "failed to insert job session: %v" (policy, restore evidence),
//   "failed to commit transaction: %v".
//
// Cells of job-session values go through the encryptor's cache (equal plain texts, equal
// cells); policy and restore cells are new every time.
#pragma once

#include <cstddef>
#include <vector>

#include "agent/database/encryption.h"
#include "agent/sqlite/sqlite.h"
#include "base/error/error.h"
#include "agent/utils/records.h"

namespace database {

// Records written as one unit of the pipeline.
inline constexpr size_t kChunkSize = 1000;

struct InsertOptions {
  // The encryptor to use; null means the process-wide one (ProcessEncryptor).
  const Encryptor* encryptor = nullptr;
  // Worker threads; 0 means one per logical processor.
  unsigned workers = 0;
};

utils::Status InsertJobSessions(sqlite::Database& db, const std::vector<utils::JobSession>& jobs,
                                const InsertOptions& options = {});
utils::Status InsertPolicies(sqlite::Database& db, const std::vector<utils::Policy>& policies,
                             const InsertOptions& options = {});
utils::Status InsertRestoreEvidences(sqlite::Database& db,
                                     const std::vector<utils::RestoreEvidence>& restores,
                                     const InsertOptions& options = {});

}  // namespace database
