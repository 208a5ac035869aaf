#include "agent/imports/kit/sql/window.h"

namespace kit::sql {

std::string DatetimeText(const utils::Time& t) {
  const int year = t.Year();
  if (year < 1753) return std::string(kDatetimeMin);
  if (year > 9999) return std::string(kDatetimeMax);
  return t.Format("2006-01-02T15:04:05");
}

utils::Result<std::string> WindowText(std::string_view rfc3339) {
  auto t = utils::Parse(utils::kLayoutRFC3339, rfc3339);
  if (!t) return utils::Fail(t.error());
  return DatetimeText(*t);
}

utils::Result<std::string> WindowTextIn(std::string_view rfc3339, const utils::Zone& zone) {
  auto t = utils::Parse(utils::kLayoutRFC3339, rfc3339);
  if (!t) return utils::Fail(t.error());
  return DatetimeText(t->In(zone));
}

}  // namespace kit::sql
