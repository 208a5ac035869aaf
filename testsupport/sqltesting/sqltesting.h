// Test helpers of the drivers: times to compare with, and the rows of a query as values.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/sqlDrivers/driver/driver.h"

namespace driver::testing {

inline Time At(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int us = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
         microseconds(us);
}

// The SQL Server driver's settings for a server on 127.0.0.1:`port` (the TDS stand-in), logged
// into as `user` with `password`.
inline Record SqlServerLogin(int port, const std::string& password,
                             const std::string& user = "agent") {
  return Record{{"DatabaseInstance", std::string("")},
                {"DatabaseHost", std::string("127.0.0.1")},
                {"DatabasePort", port},
                {"DatabaseName", std::string("")},
                {"UseWindowsAuth", false},
                {"Username", user},
                {"Password", password}};
}

// Every row of a query as values.
inline utils::Result<std::vector<std::vector<Value>>> All(SQLDriver& d, std::string_view sql,
                                                          const std::vector<Value>& args = {}) {
  std::vector<std::vector<Value>> out;
  auto st = d.Query(sql, args, [&](Rows& rows) -> utils::Status {
    while (rows.Next()) {
      std::vector<Value> row;
      for (std::size_t c = 0; c < rows.Columns().size(); ++c) row.push_back(*rows.Get(c));
      out.push_back(std::move(row));
    }
    return {};
  });
  if (!st) return utils::Fail(st.error());
  return out;
}

}  // namespace driver::testing
