// Preparing import.db at start-up: the five tables and the tool names.
#pragma once

#include <array>
#include <string_view>

#include "agent/repositories/db.h"
#include "base/error/error.h"

namespace setup {

// The tables of import.db, created in this order when missing.
inline constexpr std::array<std::string_view, 5> kCreateTables = {
    "CREATE TABLE IF NOT EXISTS tool_settings (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tname TEXT NOT NULL,\n"
    "\t\ttool_id TEXT NOT NULL,\n"
    "\t\tversion_name TEXT NOT NULL,\n"
    "\t\ttenant_id TEXT NOT NULL,\n"
    "\t\tagent_id TEXT NOT NULL,\n"
    "\t\tconnection_id TEXT NOT NULL,\n"
    "\t\tconfigs TEXT NOT NULL,\n"
    "\t\tis_active BOOLEAN NOT NULL,\n"
    "\t\tlast_updated TEXT NOT NULL\n"
    "\t);",
    "CREATE TABLE IF NOT EXISTS tools (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tname TEXT NOT NULL\n"
    "\t);",
    "CREATE TABLE IF NOT EXISTS data_protector_running_sessions (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tconnection_id VARCHAR(255) NOT NULL,\n"
    "\t\tsession_id VARCHAR(255) NOT NULL,\n"
    "\t\tsession_name VARCHAR(255) NOT NULL,\n"
    "\t\tsession_type VARCHAR(255) NOT NULL,\n"
    "\t\tUNIQUE (connection_id, session_id, session_name, session_type)\n"
    "\t);",
    "CREATE TABLE IF NOT EXISTS clumio_running_tasks (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tconnection_id VARCHAR(255) NOT NULL,\n"
    "\t\ttask_id VARCHAR(255) NOT NULL,\n"
    "\t\ttask_category VARCHAR(255) NOT NULL,\n"
    "\t\tUNIQUE (connection_id, task_id, task_category)\n"
    "\t);",
    "CREATE TABLE IF NOT EXISTS running_jobs (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tconnection_id VARCHAR(255) NOT NULL,\n"
    "\t\ttype TINYINT NOT NULL,\n"
    "\t\tdata TEXT NOT NULL,\n"
    "\t\tUNIQUE (connection_id, type, data)\n"
    "\t);",
};

// Creates the missing tables and seeds the tool names through `handle`, then closes it. The
// error's text is the whole message of the fatal stop ("Error configuring the database: ...").
utils::Status PrepareDatabase(repositories::DBHandle& handle);

// The start-up step: prepares import.db in the base folder; any failure is a fatal stop.
void SetupDatabase();

}  // namespace setup
