#include "testsupport/fakesql/fakesql.h"

#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace fakesql {

std::string Normalize(std::string_view statement) {
  std::string out;
  out.reserve(statement.size());
  bool in_literal = false;
  bool pending_blank = false;
  for (char c : statement) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!in_literal && space) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
    if (c == '\'') in_literal = !in_literal;
  }
  return out;
}

std::string EchoConfig(const driver::Config& config) {
  const driver::Record* record = config.AsRecord();
  if (record == nullptr) return config.KindName();
  std::string out;
  for (const auto& [name, value] : record->Fields()) {
    if (!out.empty()) out += ';';
    out += name + '=';
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += '{' + v + '}';
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else {
            out += fmt::format("{}", v);
          }
        },
        value);
  }
  return out;
}

struct FakeSQLDriver::State {
  struct Rule {
    bool whole = false;  // the whole statement, else a part of it
    std::string needle;  // normalised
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
  std::optional<std::string> echoPrefix;  // Connect echoes the last Setup's config
};

FakeSQLDriver::FakeSQLDriver() : state_(std::make_shared<State>()) {}

FakeSQLDriver& FakeSQLDriver::On(std::string needle, Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->rules.push_back({false, Normalize(needle), std::nullopt, std::move(answer)});
  return *this;
}

FakeSQLDriver& FakeSQLDriver::On(std::string needle, std::vector<driver::Value> args,
                                 Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->rules.push_back({false, Normalize(needle), std::move(args), std::move(answer)});
  return *this;
}

FakeSQLDriver& FakeSQLDriver::OnStatement(std::string statement, Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->rules.push_back({true, Normalize(statement), std::nullopt, std::move(answer)});
  return *this;
}

FakeSQLDriver& FakeSQLDriver::OnStatement(std::string statement, std::vector<driver::Value> args,
                                          Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->rules.push_back({true, Normalize(statement), std::move(args), std::move(answer)});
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

FakeSQLDriver& FakeSQLDriver::FailConnectEchoingConfig(std::string prefix) {
  std::lock_guard lock(state_->mu);
  state_->echoPrefix = std::move(prefix);
  return *this;
}

std::unique_ptr<FakeSQLDriver> FakeSQLDriver::Share() const {
  return std::unique_ptr<FakeSQLDriver>(new FakeSQLDriver(state_));
}

std::vector<Call> FakeSQLDriver::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<std::string> FakeSQLDriver::Statements() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  out.reserve(state_->calls.size());
  for (const auto& call : state_->calls) out.push_back(call.statement);
  return out;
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
  if (state_->echoPrefix) {
    const driver::Config last = state_->setups.empty() ? driver::Config() : state_->setups.back();
    return utils::Fail(*state_->echoPrefix + EchoConfig(last));
  }
  connected_ = true;
  return {};
}

utils::Status FakeSQLDriver::Query(std::string_view query, const std::vector<driver::Value>& args,
                                   const driver::RowHandler& handler) {
  std::optional<Answer> answer;
  const std::string statement = Normalize(query);
  {
    std::lock_guard lock(state_->mu);
    state_->calls.push_back({std::string(query), args, statement});
    if (!connected_) return utils::Fail("fakesql: query before Connect");
    for (const auto& rule : state_->rules) {
      if (rule.whole ? statement != rule.needle
                     : statement.find(rule.needle) == std::string::npos) {
        continue;
      }
      if (rule.args && *rule.args != args) continue;
      answer = rule.answer;
      break;
    }
  }
  if (!answer) {
    return utils::Fail(fmt::format("fakesql: no answer scripted for query: {}", statement));
  }
  if (answer->queryError) return utils::Fail(answer->queryError);
  driver::Rows rows(answer->columns, answer->rows, answer->rowsError);
  if (handler) {
    if (auto st = handler(rows); !st) return st;
  }
  if (rows.Err()) return utils::Fail(rows.Err());
  return {};
}

}  // namespace fakesql
