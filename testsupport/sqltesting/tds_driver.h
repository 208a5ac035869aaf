// The SQL Server driver set up for a TDS stand-in of its own (testsupport/tdswire), started on a
// free loopback port before each test, for the driver's tests through FreeTDS.
//
//   using FreeTdsStandInTest = driver::testing::TdsDriverTest;
//   TEST_F(FreeTdsStandInTest, X) { server_->AddRoute(...); driver_.Connect(); ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "agent/sqlDrivers/mssql/mssql.h"
#include "testsupport/sqltesting/sqltesting.h"
#include "testsupport/tdswire/tdswire.h"

namespace driver::testing {

// Starts the stand-in and sets `driver_` up for it (the stand-in's login), not connected; a
// stand-in that does not start ends the test there.
class TdsDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = tdswire::Server::Start();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    ASSERT_TRUE(driver_.Setup(SqlServerLogin(server_->Port(), tdswire::Options().password)));
  }

  std::unique_ptr<tdswire::Server> server_;
  mssql::MSSQLDriver driver_;
};

}  // namespace driver::testing
