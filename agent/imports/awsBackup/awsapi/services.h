// The operations of the resources' own services that give a backup selection's resources their
// display names. Each answers the name it found, an empty text when the answer holds none, or
// the call's error.
#pragma once

#include <string>

#include "agent/imports/awsBackup/awsapi/awsapi.h"

namespace awsapi {

// The requests, for the signing tests.
Call DescribeInstancesCall(const std::string& instance_id);
Call DescribeVolumesCall(const std::string& volume_id);
Call DescribeDBInstancesCall(const std::string& id);
Call DescribeDBClustersCall(const std::string& id);
Call DescribeCacheClustersCall(const std::string& id);
Call DescribeRedshiftClustersCall(const std::string& id);
Call DescribeLoadBalancersCall(const std::string& name);
Call DescribeTableCall(const std::string& table);
Call GetFunctionCall(const std::string& name);
Call DescribeFileSystemsCall(const std::string& id);
Call DescribeMskClusterCall(const std::string& arn);

// EC2: the Value of the first "Name" tag (exact case) through reservations, instances, tags.
utils::Result<std::string> InstanceNameTag(const Config& c, const std::string& instance_id);
// EC2: the Value of the first "Name" tag through volumes and their tags.
utils::Result<std::string> VolumeNameTag(const Config& c, const std::string& volume_id);
// RDS (also DocumentDB and Neptune, same host and API): the first instance's or cluster's id.
utils::Result<std::string> FirstDBInstanceId(const Config& c, const std::string& id);
utils::Result<std::string> FirstDBClusterId(const Config& c, const std::string& id);
utils::Result<std::string> FirstCacheClusterId(const Config& c, const std::string& id);
utils::Result<std::string> FirstRedshiftClusterId(const Config& c, const std::string& id);
utils::Result<std::string> FirstLoadBalancerName(const Config& c, const std::string& name);
utils::Result<std::string> TableName(const Config& c, const std::string& table);
utils::Result<std::string> FunctionName(const Config& c, const std::string& name);
utils::Result<std::string> FirstFileSystemName(const Config& c, const std::string& id);
utils::Result<std::string> MskClusterName(const Config& c, const std::string& arn);

}  // namespace awsapi
