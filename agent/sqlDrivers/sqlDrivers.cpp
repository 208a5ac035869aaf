/*
 * Resolves a driver name to a new driver and, for Build, takes it through Setup and then Connect,
 * stopping at the first error. A factory installed by ScopedDriverFactory is asked before the
 * built-in names; installing, removing and asking it share one mutex, which is released before
 * Setup and Connect run.
 */
#include "agent/sqlDrivers/sqlDrivers.h"

#include <mutex>

#include <fmt/format.h>

#include "agent/sqlDrivers/mssql/mssql.h"
#include "agent/sqlDrivers/postgres/postgres.h"

namespace sqlDrivers {
namespace {

std::mutex factoryMu;
ScopedDriverFactory::Factory& Override() {
  static ScopedDriverFactory::Factory f;
  return f;
}

}  // namespace

utils::Result<DriverPtr> Get(std::string_view driverName) {
  {
    std::lock_guard lock(factoryMu);
    // Runs with factoryMu held, so a factory must not call Get itself.
    if (Override()) return Override()(driverName);
  }
  if (driverName == driver::SQLDrivers::MSSQL) return DriverPtr(new mssql::MSSQLDriver());
  if (driverName == driver::SQLDrivers::POSTGRES) return DriverPtr(new postgres::PostgresDriver());
  return utils::Fail(fmt::format("driver not supported: {}", driverName));
}

utils::Result<DriverPtr> Build(std::string_view driverName, const driver::Config& config) {
  auto d = Get(driverName);
  if (!d) return d;
  if (auto st = (*d)->Setup(config); !st) return utils::Fail(st.error());
  if (auto st = (*d)->Connect(); !st) return utils::Fail(st.error());
  return d;
}

ScopedDriverFactory::ScopedDriverFactory(Factory factory) {
  std::lock_guard lock(factoryMu);
  // Kept so that nested scopes restore the outer factory.
  previous_ = std::move(Override());
  Override() = std::move(factory);
}

ScopedDriverFactory::~ScopedDriverFactory() {
  std::lock_guard lock(factoryMu);
  Override() = std::move(previous_);
}

}  // namespace sqlDrivers
