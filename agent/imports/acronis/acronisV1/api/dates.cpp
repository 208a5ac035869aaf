#include "agent/imports/acronis/acronisV1/api/dates.h"

#include "agent/imports/kit/dates.h"

namespace acronisV1::api {

utils::Result<int64_t> ConvertApiDateToTimestamp(std::string_view date) {
  return kit::UnixSeconds(date);
}

utils::Result<std::string> convertDateToApiFormat(std::string_view date) {
  return kit::ToForm(date, kit::DateForm::UTC);
}

}  // namespace acronisV1::api
