#include "agent/imports/kit/logs.h"

#include "agent/utils/records.h"

namespace kit {

namespace {
constexpr std::size_t kShortLimit = 1024;
}  // namespace

std::string CutOverLimit(std::string_view message) {
  return utils::CutMessage(message, utils::MAX_LOG_MESSAGE_LENGTH + 1,
                           utils::MAX_LOG_MESSAGE_LENGTH - 4);
}

std::string CutAtLimit(std::string_view message) {
  return utils::CutMessage(message, utils::MAX_LOG_MESSAGE_LENGTH,
                           utils::MAX_LOG_MESSAGE_LENGTH - 4);
}

std::string CutOver1024(std::string_view message) {
  return utils::CutMessage(message, kShortLimit + 1, kShortLimit - 3);
}

}  // namespace kit
