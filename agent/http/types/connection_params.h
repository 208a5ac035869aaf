// What the hub answers for a connection at the start of its run: the importer's settings and
// where the window starts. The importers' executors take it (imports::ToolExecutor).
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "base/json/json.h"
#include "base/utils/timefmt.h"

namespace http {

// The hub's answer for a connection: the importer's settings and where the next window starts.
struct RetrieveConnectionParamsResult {
  std::map<std::string, std::string> Settings;
  utils::Time LastCollectDate;  // zero time when the hub gave none

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("settings", &RetrieveConnectionParamsResult::Settings),
        json::Field("last_collect_date", &RetrieveConnectionParamsResult::LastCollectDate));
  }
};

struct RetrieveConnectionParamsResponse {
  RetrieveConnectionParamsResult Result;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("result", &RetrieveConnectionParamsResponse::Result));
  }
};

}  // namespace http
