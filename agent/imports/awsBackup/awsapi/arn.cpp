#include "agent/imports/awsBackup/awsapi/arn.h"

namespace awsapi {

utils::Result<Arn> ParseArn(std::string_view text) {
  if (!text.starts_with("arn:")) return utils::Fail("arn: invalid prefix");
  std::string parts[5];
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) return utils::Fail("arn: not enough sections");
    parts[i] = std::string(text.substr(start, colon - start));
    start = colon + 1;
  }
  return Arn{.partition = parts[1], .service = parts[2], .region = parts[3],
             .account = parts[4], .resource = std::string(text.substr(start))};
}

}  // namespace awsapi
