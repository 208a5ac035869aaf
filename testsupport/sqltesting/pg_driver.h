// A driver connected to the test program's PostgreSQL cluster (testsupport/pg), for the tests
// of the drivers that can reach PostgreSQL: the PostgreSQL driver itself, and the SQL Server
// driver's ODBC code through PostgreSQL's ODBC driver.
//
//   class PostgresDriverTest : public driver::testing::PgDriverTest<PostgresDriver> {};
//   class OdbcDriverTest : public driver::testing::PgDriverTest<MSSQLDriver> {
//    protected:
//     OdbcDriverTest() : PgDriverTest(PostgresOdbc) {}   // the driver's constructor arguments
//   };
//
//   TEST_F(PostgresDriverTest, X) { ... driver_ (connected), server_, RecordFor("wrong") ... }
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "agent/sqlDrivers/driver/driver.h"
#include "testsupport/pg/pg.h"

namespace driver::testing {

// The record an importer hands over for the test cluster, logging in as the test role with
// `password`: SQL Server's fields (instance, Windows login) are there, empty and off.
inline Record PgRecord(const pg::ServerInfo& server, const std::string& password) {
  return {{"DatabaseInstance", std::string()},
          {"DatabaseHost", server.host},
          {"DatabasePort", server.port},
          {"DatabaseName", server.database},
          {"UseWindowsAuth", false},
          {"Username", server.user},
          {"Password", password}};
}

// Starts the cluster (once per program) and connects `driver_` as the test role before each
// test; a cluster or login that fails ends the test there.
template <class Driver>
class PgDriverTest : public ::testing::Test {
 protected:
  PgDriverTest() = default;
  template <class... Args>
  explicit PgDriverTest(Args&&... args) : driver_(std::forward<Args>(args)...) {}

  // The record the fixture connects with, for `password`; a test's own fixture may add or
  // change fields.
  virtual Record RecordFor(const std::string& password) const {
    return PgRecord(server_, password);
  }

  void SetUp() override {
    auto server = pg::SharedServer();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = *server;
    auto setup = driver_.Setup(RecordFor(server_.password));
    ASSERT_TRUE(setup) << setup.error().Text();
    auto connected = driver_.Connect();
    ASSERT_TRUE(connected) << connected.error().Text();
  }

  pg::ServerInfo server_;
  Driver driver_;
};

}  // namespace driver::testing
