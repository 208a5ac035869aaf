#include "testsupport/fakesql/fakesql.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace fakesql {

struct FakeSQLDriver::State {
  struct Rule {
    std::string needle;
    std::optional<std::vector<driver::Value>> args;
    Answer answer;
  };
  mutable std::mutex mu;
  std::vector<Rule> rules;
  std::vector<Call> calls;
  std::vector<driver::Config> setups;
  int connects = 0;
  utils::Error setupError;
  utils::Error connectError;
};

FakeSQLDriver::FakeSQLDriver() : state_(std::make_shared<State>()) {}

FakeSQLDriver& FakeSQLDriver::On(std::string needle, Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->rules.push_back({std::move(needle), std::nullopt, std::move(answer)});
  return *this;
}

FakeSQLDriver& FakeSQLDriver::On(std::string needle, std::vector<driver::Value> args,
                                 Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->rules.push_back({std::move(needle), std::move(args), std::move(answer)});
  return *this;
}

FakeSQLDriver& FakeSQLDriver::FailSetup(utils::Error err) {
  std::lock_guard lock(state_->mu);
  state_->setupError = std::move(err);
  return *this;
}

FakeSQLDriver& FakeSQLDriver::FailConnect(utils::Error err) {
  std::lock_guard lock(state_->mu);
  state_->connectError = std::move(err);
  return *this;
}

std::unique_ptr<FakeSQLDriver> FakeSQLDriver::Share() const {
  return std::unique_ptr<FakeSQLDriver>(new FakeSQLDriver(state_));
}

std::vector<Call> FakeSQLDriver::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<driver::Config> FakeSQLDriver::Setups() const {
  std::lock_guard lock(state_->mu);
  return state_->setups;
}

int FakeSQLDriver::Connects() const {
  std::lock_guard lock(state_->mu);
  return state_->connects;
}

utils::Status FakeSQLDriver::Setup(const driver::Config& config) {
  std::lock_guard lock(state_->mu);
  state_->setups.push_back(config);
  if (state_->setupError) return utils::Fail(state_->setupError);
  return {};
}

utils::Status FakeSQLDriver::Connect() {
  std::lock_guard lock(state_->mu);
  ++state_->connects;
  if (state_->connectError) return utils::Fail(state_->connectError);
  connected_ = true;
  return {};
}

utils::Status FakeSQLDriver::Query(std::string_view query, const std::vector<driver::Value>& args,
                                   const driver::RowHandler& handler) {
  std::optional<Answer> answer;
  {
    std::lock_guard lock(state_->mu);
    state_->calls.push_back({std::string(query), args});
    if (!connected_) return utils::Fail("fakesql: query before Connect");
    for (const auto& rule : state_->rules) {
      if (query.find(rule.needle) == std::string_view::npos) continue;
      if (rule.args && *rule.args != args) continue;
      answer = rule.answer;
      break;
    }
  }
  if (!answer) return utils::Fail(fmt::format("fakesql: no answer scripted for query: {}", query));
  if (answer->queryError) return utils::Fail(answer->queryError);
  driver::Rows rows(answer->columns, answer->rows, answer->rowsError);
  if (handler) {
    if (auto st = handler(rows); !st) return st;
  }
  if (rows.Err()) return utils::Fail(rows.Err());
  return {};
}

}  // namespace fakesql
