#include "agent/imports/awsBackup/awsBackupV1/policy.h"

#include "agent/imports/awsBackup/awsapi/arn.h"
#include "agent/utils/logs.h"

namespace awsBackupV1 {

std::vector<utils::Policy> PreparePolicy::ProcessPolicies(
    const std::vector<policyItem>& items) const {
  std::vector<utils::Policy> out;
  out.reserve(items.size());
  for (const policyItem& i : items) out.push_back({i.PolicyName, i.AssetName});
  return out;
}

std::string getResourceName(const std::string& resource, const NameLookup& lookup) {
  auto arn = awsapi::ParseArn(resource);
  if (!arn) {
    utils::AddLog("Resource is not an ARN: " + utils::CutQuote(resource), utils::LogLevel::Warning);
    return resource;
  }
  std::string id = arn->resource.substr(arn->resource.rfind('/') + 1);
  std::string default_name = resource.substr(resource.rfind(':') + 1);

  static constexpr std::string_view kLooked[] = {
      "ec2", "ebs", "rds", "dynamodb", "lambda", "efs", "elasticache", "redshift", "docdb",
      "neptune", "kafka", "elasticloadbalancing"};
  bool known = arn->service == "s3";
  for (std::string_view s : kLooked) known = known || s == arn->service;
  if (!known) {
    utils::AddLog("Service not defined: " + utils::CutQuote(arn->service) +
                      ".\n ARN: " + utils::CutQuote(resource),
                  utils::LogLevel::Warning);
    return default_name;
  }
  // An S3 bucket is named by its own id, without a call.
  std::string name = arn->service == "s3"      ? id
                     : arn->service == "kafka" ? lookup(arn->service, resource)
                                               : lookup(arn->service, id);
  if (name.empty()) return default_name;
  return default_name + " (" + name + ")";
}

}  // namespace awsBackupV1
