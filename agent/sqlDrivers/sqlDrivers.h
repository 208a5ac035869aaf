// Makes the SQL driver that an importer names.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "agent/sqlDrivers/driver/driver.h"

namespace sqlDrivers {

using DriverPtr = std::unique_ptr<driver::SQLDriver>;

// A new, unconfigured driver: "mssql" gives the SQL Server driver, "postgres" the PostgreSQL
// driver (names compare exactly); any other name gives "driver not supported: %s".
utils::Result<DriverPtr> Get(std::string_view driverName);

// Get, then Setup with `config`, then Connect: the connected driver, or the first error as it
// came.
utils::Result<DriverPtr> Build(std::string_view driverName, const driver::Config& config);

// Tests of the importers put a fake in place of the real drivers for as long as this lives:
// Get (and so Build) then ask `factory` for every driver.
class ScopedDriverFactory {
 public:
  using Factory = std::function<utils::Result<DriverPtr>(std::string_view driverName)>;
  explicit ScopedDriverFactory(Factory factory);
  ~ScopedDriverFactory();
  ScopedDriverFactory(const ScopedDriverFactory&) = delete;
  ScopedDriverFactory& operator=(const ScopedDriverFactory&) = delete;

 private:
  Factory previous_;
};

}  // namespace sqlDrivers
