#include "agent/imports/druva/druvaV1/api/endpoints/endpoints.h"

#include <charconv>
#include <limits>
#include <memory>

#include "base/httpclient/encoding.h"

namespace druvaV1::api::endpoints {

utils::Error NotFound(std::string text) {
  return utils::Error(std::make_shared<NotFoundError>(std::move(text)));
}

bool IsNotFound(const utils::Error& err) { return err && err.As<NotFoundError>() != nullptr; }

std::string ResolveEndpoint(const std::string& endpoint, const std::string& organizationId,
                            const std::string& report) {
  return "/phoenix/" + endpoint + "/v1/orgs/" + httpclient::EscapePathSegment(organizationId) +
         "/reports/" + report;
}

httpclient::Values ResolveJobsQueryParams(const std::string& startTime, const std::string& endTime) {
  return httpclient::Values{{"fromTime", {startTime}}, {"endTime", {endTime}}};
}

utils::Result<int64_t> ParseRetentionChecked(const std::string& text) {
  std::string_view piece(text);
  if (auto blank = piece.find(' '); blank != std::string_view::npos) piece = piece.substr(0, blank);
  const std::string quoted = "strconv.ParseInt: parsing \"" + std::string(piece) + "\": ";
  std::string_view digits = piece;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return utils::Fail(quoted + "invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return utils::Fail(quoted + "invalid syntax");
  }
  // Accumulate towards the sign so that the lowest value fits.
  int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (!negative) {
      if (value > (std::numeric_limits<int64_t>::max() - d) / 10) {
        return utils::Fail(quoted + "value out of range");
      }
      value = value * 10 + d;
    } else {
      if (value < (std::numeric_limits<int64_t>::min() + d) / 10) {
        return utils::Fail(quoted + "value out of range");
      }
      value = value * 10 - d;
    }
  }
  return value;
}

int64_t ParseRetention(const std::string& text, utils::Error* err) {
  auto v = ParseRetentionChecked(text);
  if (v) return *v;
  if (err) *err = v.error();
  const std::string& t = v.error().Text();
  if (t.ends_with("value out of range")) {
    return text.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                 : std::numeric_limits<int64_t>::max();
  }
  return 0;
}

}  // namespace druvaV1::api::endpoints
