// A scripted stand-in for an SQL driver, for the tests of the database-reading importers: it
// records every Setup, Connect and query (text and bound values) and answers queries with
// scripted, typed rows.
//
// Statement texts are compared with their white space normalised (Normalize): line breaks and
// indentation carry no meaning, so a test scripts a statement as a Part or an issue quotes it.
//
//   fakesql::FakeSQLDriver fake;
//   fake.On("FROM Policy", {.columns = {"id", "name"}, .rows = {{int64_t{1}, "Daily"}}});
//   fake.OnStatement("SELECT @@SERVERNAME;", {.columns = {""}, .rows = {{"SRV"}}});
//   sqlDrivers::ScopedDriverFactory use([&](std::string_view) { return fake.Share(); });
//   ... run the importer ...
//   EXPECT_EQ(fake.Calls()[0].args, std::vector<driver::Value>{"job-1"});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sqlDrivers/driver/driver.h"

namespace fakesql {

// `statement` with every run of white space (blanks, tabs, line breaks) outside single-quoted
// literals turned into one blank, and none at either end. Literals ('a  b', N'x', with ''
// inside) are kept as they are.
std::string Normalize(std::string_view statement);

// The echo of FailConnectEchoingConfig without its prefix; a config that is not a record echoes
// its kind's name.
std::string EchoConfig(const driver::Config& config);

struct Call {
  std::string query;  // as the importer sent it
  std::vector<driver::Value> args;
  std::string statement;  // Normalize(query)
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
  // for the second form), both normalised. Rules (of both kinds) are tried in the order they
  // were added; a query that no rule answers fails with an error that quotes it, normalised.
  FakeSQLDriver& On(std::string needle, Answer answer);
  FakeSQLDriver& On(std::string needle, std::vector<driver::Value> args, Answer answer);
  // Answers every query whose whole text equals `statement` (and whose bound values equal
  // `args`, for the second form), both normalised.
  FakeSQLDriver& OnStatement(std::string statement, Answer answer);
  FakeSQLDriver& OnStatement(std::string statement, std::vector<driver::Value> args,
                             Answer answer);
  FakeSQLDriver& FailSetup(utils::Error err);
  FakeSQLDriver& FailConnect(utils::Error err);
  // Connect fails with an error that echoes the record of the last Setup, every field in its
  // order with its value as it is, the password too, as a misbehaving driver or server message
  // might: "<prefix>DatabaseHost={sql01};DatabasePort=1433;...;Password={pa}ss}" (text values in
  // braces, numbers and booleans plain; EchoConfig).
  FakeSQLDriver& FailConnectEchoingConfig(std::string prefix);

  // A driver over the same script and records (what a driver factory hands out).
  std::unique_ptr<FakeSQLDriver> Share() const;

  std::vector<Call> Calls() const;
  // The normalised texts of the queries run so far, in order.
  std::vector<std::string> Statements() const;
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
