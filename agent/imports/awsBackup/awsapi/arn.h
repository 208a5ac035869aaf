// Amazon Resource Names: "arn:partition:service:region:account:resource", the resource being
// everything after the fifth ":".
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace awsapi {

struct Arn {
  std::string partition;
  std::string service;
  std::string region;
  std::string account;
  std::string resource;
};

// Fails with "arn: invalid prefix" when the text does not begin with "arn:", and with
// "arn: not enough sections" when it has fewer than six.
utils::Result<Arn> ParseArn(std::string_view text);

}  // namespace awsapi
