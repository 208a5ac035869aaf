// Display names of selected resources, asked of the resources' own services. Every lookup makes
// its own calls with the run's configuration; any failure gives the empty name, silently.
#pragma once

#include <string>
#include <string_view>

#include "agent/imports/awsBackup/awsapi/awsapi.h"

namespace awsBackupV1 {

std::string getEC2ResourceName(const awsapi::Config& c, const std::string& id);
std::string getEBSResourceName(const awsapi::Config& c, const std::string& id);
std::string getRDSResourceName(const awsapi::Config& c, const std::string& id);
std::string getDynamoDBResourceName(const awsapi::Config& c, const std::string& id);
std::string getLambdaResourceName(const awsapi::Config& c, const std::string& id);
std::string getEFSResourceName(const awsapi::Config& c, const std::string& id);
std::string getElastiCacheResourceName(const awsapi::Config& c, const std::string& id);
std::string getRedshiftResourceName(const awsapi::Config& c, const std::string& id);
std::string getDocDBResourceName(const awsapi::Config& c, const std::string& id);
std::string getNeptuneResourceName(const awsapi::Config& c, const std::string& id);
std::string getMSKResourceName(const awsapi::Config& c, const std::string& arn);
std::string getELBResourceName(const awsapi::Config& c, const std::string& id);

// The lookup of an ARN's service text (see policy.h); empty for a service without one.
std::string LookupName(const awsapi::Config& c, std::string_view service, const std::string& id);

}  // namespace awsBackupV1
