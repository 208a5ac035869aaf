#include "agent/imports/awsBackup/awsBackupV1/assets.h"

#include "agent/imports/awsBackup/awsapi/services.h"

namespace awsBackupV1 {
namespace {

std::string OrEmpty(const utils::Result<std::string>& r) { return r ? *r : std::string(); }

// DocumentDB and Neptune answer on the RDS host and API: instance first, then cluster.
std::string InstanceThenCluster(const awsapi::Config& c, const std::string& id) {
  std::string name = OrEmpty(awsapi::FirstDBInstanceId(c, id));
  if (!name.empty()) return name;
  return OrEmpty(awsapi::FirstDBClusterId(c, id));
}

}  // namespace

std::string getEC2ResourceName(const awsapi::Config& c, const std::string& id) {
  return OrEmpty(awsapi::InstanceNameTag(c, id));
}
std::string getEBSResourceName(const awsapi::Config& c, const std::string& id) {
  return OrEmpty(awsapi::VolumeNameTag(c, id));
}
std::string getRDSResourceName(const awsapi::Config& c, const std::string& id) {
  return InstanceThenCluster(c, id.starts_with("db:") ? id.substr(3) : id);
}
std::string getDynamoDBResourceName(const awsapi::Config& c, const std::string& id) {
  return OrEmpty(awsapi::TableName(c, id));
}
std::string getLambdaResourceName(const awsapi::Config& c, const std::string& id) {
  return OrEmpty(awsapi::FunctionName(c, id));
}
std::string getEFSResourceName(const awsapi::Config& c, const std::string& id) {
  return OrEmpty(awsapi::FirstFileSystemName(c, id));
}
std::string getElastiCacheResourceName(const awsapi::Config& c, const std::string& id) {
  return OrEmpty(awsapi::FirstCacheClusterId(c, id));
}
std::string getRedshiftResourceName(const awsapi::Config& c, const std::string& id) {
  return OrEmpty(awsapi::FirstRedshiftClusterId(c, id));
}
std::string getDocDBResourceName(const awsapi::Config& c, const std::string& id) {
  return InstanceThenCluster(c, id);
}
std::string getNeptuneResourceName(const awsapi::Config& c, const std::string& id) {
  return InstanceThenCluster(c, id);
}
std::string getMSKResourceName(const awsapi::Config& c, const std::string& arn) {
  return OrEmpty(awsapi::MskClusterName(c, arn));
}
std::string getELBResourceName(const awsapi::Config& c, const std::string& id) {
  return OrEmpty(awsapi::FirstLoadBalancerName(c, id));
}

std::string LookupName(const awsapi::Config& c, std::string_view service, const std::string& id) {
  if (service == "ec2") return getEC2ResourceName(c, id);
  if (service == "ebs") return getEBSResourceName(c, id);
  if (service == "rds") return getRDSResourceName(c, id);
  if (service == "dynamodb") return getDynamoDBResourceName(c, id);
  if (service == "lambda") return getLambdaResourceName(c, id);
  if (service == "efs") return getEFSResourceName(c, id);
  if (service == "elasticache") return getElastiCacheResourceName(c, id);
  if (service == "redshift") return getRedshiftResourceName(c, id);
  if (service == "docdb") return getDocDBResourceName(c, id);
  if (service == "neptune") return getNeptuneResourceName(c, id);
  if (service == "kafka") return getMSKResourceName(c, id);
  if (service == "elasticloadbalancing") return getELBResourceName(c, id);
  return {};
}

}  // namespace awsBackupV1
