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

utils::Result<std::string> WindowTextBlankIn(std::string_view rfc3339, const utils::Zone& zone) {
  auto text = WindowTextIn(rfc3339, zone);
  if (!text) return text;
  (*text)[10] = ' ';  // "YYYY-MM-DDThh:mm:ss": the date and the time meet at index 10
  return text;
}

}  // namespace kit::sql
