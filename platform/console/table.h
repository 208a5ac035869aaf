// The plain-text table printer: borders of "+", "-" and "|", a line under the header row,
// header texts in upper case, cell texts wrapped at word boundaries.
//
//   +----+------------+
//   | ID | NAME       |
//   +----+------------+
//   | 1  | Main vault |
//   +----+------------+
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/console/console.h"

namespace console {

using TableRow = std::vector<std::string>;

// `text` cut into lines of at most `width` columns, breaking at blanks; a word longer than
// `width` is split. Line breaks in the text are kept. An empty text gives one empty line.
std::vector<std::string> WrapWords(const std::string& text, size_t width);

// The table: `header` first, then `rows` (short rows are filled with empty cells).
std::string RenderTable(const TableRow& header, const std::vector<TableRow>& rows,
                        size_t wrap = 30);

void PrintTable(const TableRow& header, const std::vector<TableRow>& rows, size_t wrap = 30,
                const Io& io = Current());

}  // namespace console
