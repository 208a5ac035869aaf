// The rows of the activity reports, read cell by cell at fixed positions (counted from 0).
//
// A number cell: an integer is read exactly, a fraction is cut toward zero (12.9 gives 12), a
// value outside 64 bits is an error. A text cell is taken as it stands; a number there is taken
// as its JSON text. A null reads as empty text or 0. A row shorter than its report's highest
// position, a text at a number position, or a list, object or boolean anywhere read fails with
// an error that names the report, the row (counted from 0 across the whole report) and the
// position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/avamar/avamarV19/client.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace avamarV19 {

using ReportRow = std::vector<json::Value>;

// One cell read as a number or as a text; the error says what the cell held.
utils::Result<int64_t> numberCell(const json::Value& cell);
utils::Result<std::string> textCell(const json::Value& cell);

// The rows of a report ("All Backups", "Replication Source", "Restore") as typed rows.
utils::Result<std::vector<backupItem>> backupItemsOf(std::string_view report,
                                                     const std::vector<ReportRow>& rows);
utils::Result<std::vector<replicationItem>> replicationItemsOf(std::string_view report,
                                                               const std::vector<ReportRow>& rows);
utils::Result<std::vector<restoreItem>> restoreItemsOf(std::string_view report,
                                                       const std::vector<ReportRow>& rows);

}  // namespace avamarV19
