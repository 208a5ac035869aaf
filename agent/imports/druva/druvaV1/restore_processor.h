// Turns the Druva API restores into the hub's restore records, storing the running ones.
#pragma once

#include <string>
#include <vector>

#include "agent/imports/druva/druvaV1/jobsession_processor.h"

namespace druvaV1 {

class RestoreProcessor {
 public:
  RestoreProcessor(repositories::ToolSetting tool, api::ApiClient& client, std::string fromDate,
                   std::string toDate)
      : tool_(std::move(tool)), client_(client), fromDate_(std::move(fromDate)),
        toDate_(std::move(toDate)) {}

  utils::Result<std::vector<utils::RestoreEvidence>> Process(const std::vector<api::Restore>& restores,
                                                             JobKeys& keys) const;

 private:
  repositories::ToolSetting tool_;
  api::ApiClient& client_;
  std::string fromDate_;
  std::string toDate_;
};

}  // namespace druvaV1
