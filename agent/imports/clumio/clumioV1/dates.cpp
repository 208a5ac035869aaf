#include "agent/imports/clumio/clumioV1/dates.h"

#include "agent/imports/kit/dates.h"
#include "agent/utils/location_error.h"

namespace clumioV1 {

utils::Result<std::string> convertDateToApiFormat(std::string_view date) {
  return kit::ToForm(date, kit::DateForm::UTC);
}

utils::Result<int64_t> convertApiDateToTimestamp(std::string_view date) {
  return kit::UnixSeconds(date);
}

utils::Result<std::string> incrementTime(std::string_view date, std::chrono::nanoseconds d) {
  auto out = kit::AddUTC(date, d);
  if (!out) return utils::Fail(utils::WrapErr(out.error()));
  return out;
}

}  // namespace clumioV1
