// Small records of the hub exchange.
#pragma once

#include <string>
#include <tuple>

#include "base/json/json.h"

namespace types {

// One file to upload: `Name` is the multipart field's name, `Dir` the file's full path (its last
// element is the file name sent).
struct FileInfo {
  std::string Name;
  std::string Dir;
};

// One message of a run's log report.
struct SendLogsRequestMessage {
  std::string Date;
  int Severity = 0;  // 1 info, 2 warning, 3 error
  std::string Message;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("date", &SendLogsRequestMessage::Date),
                           json::Field("severity", &SendLogsRequestMessage::Severity),
                           json::Field("message", &SendLogsRequestMessage::Message));
  }
};

}  // namespace types
