// A scripted stand-in for an SQL driver, for the tests of the database-reading importers: it
// records every Setup, Connect and query (text and bound values) and answers queries with
// scripted, typed rows.
//
//   fakesql::FakeSQLDriver fake;
//   fake.On("FROM Policy", {.columns = {"id", "name"}, .rows = {{int64_t{1}, "Daily"}}});
//   sqlDrivers::ScopedDriverFactory use([&](std::string_view) { return fake.Share(); });
//   ... run the importer ...
//   EXPECT_EQ(fake.Calls()[0].args, std::vector<driver::Value>{"job-1"});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/sqlDrivers/driver/driver.h"

namespace fakesql {

struct Call {
  std::string query;
  std::vector<driver::Value> args;
};

struct Answer {
  std::vector<std::string> columns;
  std::vector<std::vector<driver::Value>> rows;
  utils::Error queryError;  // the query fails; the handler is not called
  utils::Error rowsError;   // reading the rows ends with this error after `rows`
};

class FakeSQLDriver : public driver::SQLDriver {
 public:
  FakeSQLDriver();

  // Answers every query whose text contains `needle` (and whose bound values equal `args`,
  // for the second form). Rules are tried in the order they were added; a query that no rule
  // answers fails with an error that quotes it.
  FakeSQLDriver& On(std::string needle, Answer answer);
  FakeSQLDriver& On(std::string needle, std::vector<driver::Value> args, Answer answer);
  FakeSQLDriver& FailSetup(utils::Error err);
  FakeSQLDriver& FailConnect(utils::Error err);

  // A driver over the same script and records (what a driver factory hands out).
  std::unique_ptr<FakeSQLDriver> Share() const;

  std::vector<Call> Calls() const;
  std::vector<driver::Config> Setups() const;
  int Connects() const;

  utils::Status Connect() override;
  utils::Status Query(std::string_view query, const std::vector<driver::Value>& args,
                      const driver::RowHandler& handler) override;
  utils::Status Setup(const driver::Config& config) override;

 private:
  struct State;
  explicit FakeSQLDriver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  bool connected_ = false;
};

}  // namespace fakesql
