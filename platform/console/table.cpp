#include "platform/console/table.h"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <sstream>

namespace console {
namespace {

// Byte offset after the first `n` code points of `s`.
size_t PrefixBytes(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return i;
      ++count;
    }
  }
  return s.size();
}

void WrapParagraph(const std::string& para, size_t width, std::vector<std::string>& out) {
  std::vector<std::string> words;
  std::istringstream in(para);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) {
    out.emplace_back();
    return;
  }
  std::string line;
  for (std::string word : words) {
    while (DisplayWidth(word) > width) {
      if (!line.empty()) {
        out.push_back(line);
        line.clear();
      }
      size_t cut = PrefixBytes(word, width);
      out.push_back(word.substr(0, cut));
      word.erase(0, cut);
    }
    if (word.empty()) continue;
    if (line.empty()) {
      line = word;
    } else if (DisplayWidth(line) + 1 + DisplayWidth(word) <= width) {
      line += " " + word;
    } else {
      out.push_back(line);
      line = word;
    }
  }
  if (!line.empty()) out.push_back(line);
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<std::string> WrapWords(const std::string& text, size_t width) {
  if (width == 0) width = 1;
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    WrapParagraph(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start),
                  width, out);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string RenderTable(const TableRow& header, const std::vector<TableRow>& rows, size_t wrap) {
  size_t columns = header.size();
  for (const auto& r : rows) columns = std::max(columns, r.size());
  if (columns == 0) return "";

  // Every row as its wrapped cells.
  auto wrapRow = [&](const TableRow& row, bool upper) {
    std::vector<std::vector<std::string>> cells(columns);
    for (size_t c = 0; c < columns; ++c) {
      std::string text = c < row.size() ? row[c] : "";
      cells[c] = WrapWords(upper ? Upper(text) : text, wrap);
    }
    return cells;
  };
  std::vector<std::vector<std::vector<std::string>>> wrapped;
  wrapped.push_back(wrapRow(header, true));
  for (const auto& r : rows) wrapped.push_back(wrapRow(r, false));

  std::vector<size_t> widths(columns, 0);
  for (const auto& row : wrapped) {
    for (size_t c = 0; c < columns; ++c) {
      for (const auto& line : row[c]) widths[c] = std::max(widths[c], DisplayWidth(line));
    }
  }

  std::string border = "+";
  for (size_t w : widths) border += std::string(w + 2, '-') + "+";
  border += "\n";

  std::string out = border;
  for (size_t r = 0; r < wrapped.size(); ++r) {
    const auto& row = wrapped[r];
    size_t height = 0;
    for (const auto& cell : row) height = std::max(height, cell.size());
    for (size_t l = 0; l < height; ++l) {
      out += "|";
      for (size_t c = 0; c < columns; ++c) {
        std::string text = l < row[c].size() ? row[c][l] : "";
        out += " " + text + std::string(widths[c] - DisplayWidth(text), ' ') + " |";
      }
      out += "\n";
    }
    if (r == 0) out += border;
  }
  if (wrapped.size() > 1) out += border;
  return out;
}

void PrintTable(const TableRow& header, const std::vector<TableRow>& rows, size_t wrap,
                const Io& io) {
  *io.out << RenderTable(header, rows, wrap) << std::flush;
}

}  // namespace console
