#include <atomic>

#include "agent/sqlDrivers/driver/driver.h"

namespace driver {
namespace {

std::atomic<std::size_t> defaultBound{kDefaultMaxAnswerBytes};
std::atomic<std::chrono::milliseconds::rep> defaultTimeLimit{kDefaultStatementTimeLimit.count()};
std::atomic<std::chrono::milliseconds::rep> defaultDrainLimit{kDefaultDrainLimit.count()};

}  // namespace

void SetDefaultMaxAnswerBytes(std::size_t bound) { defaultBound.store(bound); }

std::size_t DefaultMaxAnswerBytes() { return defaultBound.load(); }

std::string AnswerTooLargeError::Text() const {
  return "answer from the database is larger than the bound of " + std::to_string(bound_) +
         " bytes";
}

utils::Error AnswerTooLarge(std::size_t bound) {
  return utils::Error(std::make_shared<AnswerTooLargeError>(bound));
}

bool IsAnswerTooLarge(const utils::Error& err) { return err.As<AnswerTooLargeError>() != nullptr; }

utils::Status AnswerBudget::Take(std::size_t bytes) {
  if (passed_ || bytes > bound_ - used_) {
    passed_ = true;
    return utils::Fail(AnswerTooLarge(bound_));
  }
  used_ += bytes;
  return {};
}

utils::Status AnswerBudget::TakeValue(std::size_t bytes) {
  if (auto st = Take(bytes); !st) return st;
  return Take(sizeof(Value));
}

utils::Status AnswerBudget::TakeRow() { return Take(sizeof(std::vector<Value>)); }

void SetDefaultStatementTimeLimit(std::chrono::milliseconds limit) {
  defaultTimeLimit.store(limit.count());
}

std::chrono::milliseconds DefaultStatementTimeLimit() {
  return std::chrono::milliseconds(defaultTimeLimit.load());
}

void SetDefaultDrainLimit(std::chrono::milliseconds limit) { defaultDrainLimit.store(limit.count()); }

std::chrono::milliseconds DefaultDrainLimit() {
  return std::chrono::milliseconds(defaultDrainLimit.load());
}

std::string FormatLimit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

std::string StatementTimeLimitError::Text() const {
  return "database statement did not finish within the time limit of " + FormatLimit(limit_);
}

utils::Error StatementTimeLimit(std::chrono::milliseconds limit) {
  return utils::Error(std::make_shared<StatementTimeLimitError>(limit));
}

bool IsStatementTimeLimit(const utils::Error& err) {
  return err.As<StatementTimeLimitError>() != nullptr;
}

}  // namespace driver
