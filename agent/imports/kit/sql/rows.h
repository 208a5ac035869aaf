// Row readers for the importers' queries.
//
// Scan reads the current row into one destination per column, like driver::Rows::Scan, and
// also takes destinations that read a NULL as their zero value: OrEmpty(text) gives "" and
// OrZero(number) gives 0 (false for a bool). A NULL into any other destination fails, and every
// failure names the column: "scan error on column 2 (\"client\"): cannot read NULL as string".
//
//   std::vector<PolicyRow> rows;
//   auto read = [](driver::Rows& r, PolicyRow& p) {
//     return kit::sql::Scan(r, p.PolicyId, p.PolicyName, kit::sql::OrEmpty(p.AssetName));
//   };
//   auto st = driver.Query(kPolicies, {}, kit::sql::Collect(rows, read));
//
// The errors are returned as they are; an importer that locates its scan errors wraps them in
// its own reader (utils::WrapErr), so that the place shown is its own.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent/sqlDrivers/driver/driver.h"
#include "base/error/error.h"

namespace kit::sql {

// A destination whose NULL reads as its zero value.
template <class T>
struct NullAsZero {
  T* dst;
};

// Text: NULL reads as "".
inline NullAsZero<std::string> OrEmpty(std::string& dst) { return {&dst}; }

// A number or bool: NULL reads as 0 (false).
template <class T>
  requires std::is_arithmetic_v<T>
NullAsZero<T> OrZero(T& dst) {
  return {&dst};
}

namespace detail {

template <class T>
utils::Status ScanOne(const driver::Value& v, T& dst) {
  return driver::ScanValue(v, dst);
}

template <class T>
utils::Status ScanOne(const driver::Value& v, NullAsZero<T>& dst) {
  if (std::holds_alternative<std::monostate>(v)) {
    *dst.dst = T{};
    return {};
  }
  return driver::ScanValue(v, *dst.dst);
}

utils::Status CheckRow(const driver::Rows& rows, std::size_t count);
utils::Error ColumnError(const driver::Rows& rows, std::size_t column, const utils::Error& cause);

}  // namespace detail

// Reads the current row (after rows.Next()) into the destinations, one per column, in order.
// The first failing column ends the read; the destinations before it keep their new values.
template <class... D>
utils::Status Scan(driver::Rows& rows, D&&... dest) {
  if (auto st = detail::CheckRow(rows, sizeof...(D)); !st) return st;
  utils::Status result;
  std::size_t i = 0;
  auto one = [&](auto& d) {
    const std::size_t column = i++;
    const driver::Value* v = rows.Get(column);
    auto st = v ? detail::ScanOne(*v, d) : utils::Status(utils::Fail("no value in this row"));
    if (!st) result = utils::Fail(detail::ColumnError(rows, column, st.error()));
    return st.has_value();
  };
  (void)(one(dest) && ...);
  return result;
}

// A row handler that reads every row with `read(driver::Rows&, T&)` and appends it to `out`;
// the first failure of `read` ends the reading and is the handler's error.
template <class T, class Read>
driver::RowHandler Collect(std::vector<T>& out, Read read) {
  return [&out, read = std::move(read)](driver::Rows& rows) -> utils::Status {
    while (rows.Next()) {
      T item{};
      if (auto st = read(rows, item); !st) return st;
      out.push_back(std::move(item));
    }
    return {};
  };
}

}  // namespace kit::sql
