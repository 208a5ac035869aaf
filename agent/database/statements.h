// The SQL of the export file: its three tables and the statements that fill them.
#pragma once

namespace database {

inline constexpr const char* kCreateJobSessionsSql =
    "CREATE TABLE IF NOT EXISTS job_sessions ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "policy_name TEXT NOT NULL, status TEXT NOT NULL, start_time INTEGER NOT NULL, "
    "end_time INTEGER NOT NULL, size TEXT NOT NULL, session_id TEXT NOT NULL, "
    "level TEXT NOT NULL, expiration_at INTEGER NOT NULL, type TEXT NOT NULL, "
    "assets TEXT NOT NULL, logs TEXT NOT NULL );";

inline constexpr const char* kCreatePoliciesSql =
    "CREATE TABLE IF NOT EXISTS policies ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "policy_name TEXT NOT NULL, asset_name TEXT NOT NULL );";

inline constexpr const char* kCreateRestoreEvidencesSql =
    "CREATE TABLE IF NOT EXISTS restore_evidences ( id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id TEXT NOT NULL, start_time INTEGER NOT NULL, end_time INTEGER NOT NULL, "
    "status TEXT NOT NULL, size TEXT NOT NULL );";

inline constexpr const char* kInsertJobSessionSql =
    "INSERT INTO job_sessions ( policy_name, status, start_time, end_time, size, session_id, "
    "level, expiration_at, type, assets, logs ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

inline constexpr const char* kInsertPolicySql =
    "INSERT INTO policies (policy_name, asset_name) VALUES (?, ?)";

inline constexpr const char* kInsertRestoreEvidenceSql =
    "INSERT INTO restore_evidences ( session_id, start_time, end_time, status, size ) "
    "VALUES (?, ?, ?, ?, ?)";

inline constexpr const char* kSynchronousOffSql = "PRAGMA synchronous = OFF";
inline constexpr const char* kJournalInMemorySql = "PRAGMA journal_mode = MEMORY";

}  // namespace database
