#include <atomic>

#include "agent/sqlDrivers/driver/driver.h"

namespace driver {
namespace {

std::atomic<std::size_t> defaultBound{kDefaultMaxAnswerBytes};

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

}  // namespace driver
