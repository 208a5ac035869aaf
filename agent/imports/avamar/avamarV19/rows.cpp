#include "agent/imports/avamar/avamarV19/rows.h"

#include <cmath>
#include <limits>
#include <utility>

namespace avamarV19 {
namespace {

std::string KindOf(const json::Value& cell) {
  switch (cell.type()) {
    case json::Value::value_t::boolean:
      return "a boolean";
    case json::Value::value_t::array:
      return "a list";
    case json::Value::value_t::object:
      return "an object";
    case json::Value::value_t::string:
      return "a text";
    default:
      return "a value of another kind";
  }
}

// Reads the cells of one row, keeping the first failure with the report, row and position.
class RowReader {
 public:
  RowReader(std::string_view report, std::size_t index, const ReportRow& row, std::size_t highest)
      : report_(report), index_(index), row_(row) {
    if (row.size() <= highest) {
      error_ = Where() + " has " + std::to_string(row.size()) + " cells, position " +
               std::to_string(highest) + " is read";
    }
  }

  void Number(std::size_t pos, int64_t& out) {
    if (!error_.empty()) return;
    auto v = numberCell(row_[pos]);
    if (!v) {
      error_ = Where() + ", position " + std::to_string(pos) + ": " + v.error().Text();
      return;
    }
    out = *v;
  }

  void Text(std::size_t pos, std::string& out) {
    if (!error_.empty()) return;
    auto v = textCell(row_[pos]);
    if (!v) {
      error_ = Where() + ", position " + std::to_string(pos) + ": " + v.error().Text();
      return;
    }
    out = std::move(*v);
  }

  utils::Status Done() const {
    if (error_.empty()) return {};
    return utils::Fail(error_);
  }

 private:
  std::string Where() const {
    return "report \"" + std::string(report_) + "\": row " + std::to_string(index_);
  }

  std::string_view report_;
  std::size_t index_;
  const ReportRow& row_;
  std::string error_;
};

template <class Item, class ReadRow>
utils::Result<std::vector<Item>> ItemsOf(std::string_view report, const std::vector<ReportRow>& rows,
                                         std::size_t highest, const ReadRow& read) {
  std::vector<Item> items;
  items.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RowReader r(report, i, rows[i], highest);
    Item item;
    read(r, item);
    if (auto st = r.Done(); !st) return utils::Fail(st.error());
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

utils::Result<int64_t> numberCell(const json::Value& cell) {
  if (cell.is_null()) return 0;
  if (cell.is_number_unsigned()) {
    auto u = cell.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
      return utils::Fail("the number " + cell.dump() + " does not fit in 64 bits");
    }
    return static_cast<int64_t>(u);
  }
  if (cell.is_number_integer()) return cell.get<int64_t>();
  if (cell.is_number_float()) {
    const double d = std::trunc(cell.get<double>());
    // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(d >= -kLimit && d < kLimit)) {
      return utils::Fail("the number " + cell.dump() + " does not fit in 64 bits");
    }
    return static_cast<int64_t>(d);
  }
  return utils::Fail(KindOf(cell) + " where a number belongs");
}

utils::Result<std::string> textCell(const json::Value& cell) {
  if (cell.is_null()) return std::string();
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_number()) return cell.dump();
  return utils::Fail(KindOf(cell) + " where a text belongs");
}

utils::Result<std::vector<backupItem>> backupItemsOf(std::string_view report,
                                                     const std::vector<ReportRow>& rows) {
  return ItemsOf<backupItem>(report, rows, 33, [](RowReader& r, backupItem& b) {
    r.Number(0, b.statusCode);
    r.Number(1, b.errorCode);
    r.Text(4, b.startDateTime);
    r.Text(5, b.endDateTime);
    r.Text(8, b.client);
    r.Text(9, b.domain);
    r.Text(12, b.group);
    r.Number(13, b.pluginNumber);
    r.Text(18, b.expirationAt);
    r.Number(25, b.size);
    r.Text(31, b.sessionId);
    r.Text(32, b.statusCodeSummary);
    r.Text(33, b.errorCodeSummary);
  });
}

utils::Result<std::vector<replicationItem>> replicationItemsOf(std::string_view report,
                                                               const std::vector<ReportRow>& rows) {
  return ItemsOf<replicationItem>(report, rows, 35, [](RowReader& r, replicationItem& x) {
    r.Text(1, x.client);
    r.Number(3, x.pluginNumber);
    r.Text(5, x.wid);
    r.Text(11, x.startDateTime);
    r.Text(12, x.endDateTime);
    r.Number(14, x.size);
    r.Text(15, x.statusCodeSummary);
    r.Text(16, x.errorCodeSummary);
    r.Number(23, x.statusCode);
    r.Number(24, x.errorCode);
    r.Text(28, x.sessionId);
    r.Text(35, x.groupId);
  });
}

utils::Result<std::vector<restoreItem>> restoreItemsOf(std::string_view report,
                                                       const std::vector<ReportRow>& rows) {
  return ItemsOf<restoreItem>(report, rows, 31, [](RowReader& r, restoreItem& x) {
    r.Number(0, x.statusCode);
    r.Text(4, x.startTime);
    r.Text(5, x.endTime);
    r.Number(25, x.size);
    r.Text(31, x.sessionid);
  });
}

}  // namespace avamarV19
