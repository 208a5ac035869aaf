#include "agent/imports/awsBackup/awsapi/services.h"

#include <pugixml.hpp>

#include <optional>

#include "base/httpclient/encoding.h"
#include "base/json/json.h"

namespace awsapi {
namespace {

constexpr char kEc2Version[] = "2016-11-15";
constexpr char kRdsVersion[] = "2014-10-31";
constexpr char kElastiCacheVersion[] = "2015-02-02";
constexpr char kRedshiftVersion[] = "2012-12-01";
constexpr char kElbVersion[] = "2015-12-01";

using Visit = std::string (*)(const pugi::xml_node& root);

utils::Result<std::string> QueryName(const Config& c, const Call& call, Visit visit) {
  auto r = Send(c, call);
  if (!r) return utils::Fail(r.error());
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(r->body.data(), r->body.size());
  if (!parsed) return utils::Fail(Unreadable(call, utils::Error(parsed.description())));
  return visit(doc.document_element());
}

// The first element at `path` below the answer's "<Action>Result" element.
std::string FirstUnderResult(const pugi::xml_node& root, const char* list, const char* item,
                             const char* field) {
  pugi::xml_node result = root.first_child();
  for (; result; result = result.next_sibling()) {
    if (std::string_view(result.name()).ends_with("Result")) break;
  }
  return result.child(list).child(item).child_value(field);
}

// The first tag whose key is exactly "Name"; none when there is no such tag.
std::optional<std::string> NameTag(const pugi::xml_node& tag_set) {
  for (pugi::xml_node t : tag_set.children("item")) {
    pugi::xml_node key = t.child("key");
    if (key && std::string_view(key.child_value()) == "Name") return t.child_value("value");
  }
  return std::nullopt;
}

template <class T>
utils::Result<T> JsonAnswer(const Config& c, const Call& call) {
  auto r = Send(c, call);
  if (!r) return utils::Fail(r.error());
  T out{};
  if (auto st = json::UnmarshalInto(r->body, out); !st) {
    return utils::Fail(Unreadable(call, st.error()));
  }
  return out;
}

struct Table {
  std::string TableName;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("TableName", &Table::TableName)); }
};
struct TableAnswer {
  awsapi::Table Table;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("Table", &TableAnswer::Table)); }
};
struct Function {
  std::string FunctionName;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("FunctionName", &Function::FunctionName));
  }
};
struct FunctionAnswer {
  Function Configuration;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Configuration", &FunctionAnswer::Configuration));
  }
};
struct FileSystem {
  std::string Name;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("Name", &FileSystem::Name)); }
};
struct FileSystemsAnswer {
  std::vector<FileSystem> FileSystems;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("FileSystems", &FileSystemsAnswer::FileSystems));
  }
};
struct ClusterInfo {
  std::string clusterName;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("clusterName", &ClusterInfo::clusterName));
  }
};
struct MskAnswer {
  ClusterInfo clusterInfo;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("clusterInfo", &MskAnswer::clusterInfo));
  }
};

}  // namespace

Call DescribeInstancesCall(const std::string& id) {
  return QueryCall("ec2", "DescribeInstances", kEc2Version, {{"InstanceId.1", id}});
}
Call DescribeVolumesCall(const std::string& id) {
  return QueryCall("ec2", "DescribeVolumes", kEc2Version, {{"VolumeId.1", id}});
}
Call DescribeDBInstancesCall(const std::string& id) {
  return QueryCall("rds", "DescribeDBInstances", kRdsVersion, {{"DBInstanceIdentifier", id}});
}
Call DescribeDBClustersCall(const std::string& id) {
  return QueryCall("rds", "DescribeDBClusters", kRdsVersion, {{"DBClusterIdentifier", id}});
}
Call DescribeCacheClustersCall(const std::string& id) {
  return QueryCall("elasticache", "DescribeCacheClusters", kElastiCacheVersion,
                   {{"CacheClusterId", id}});
}
Call DescribeRedshiftClustersCall(const std::string& id) {
  return QueryCall("redshift", "DescribeClusters", kRedshiftVersion, {{"ClusterIdentifier", id}});
}
Call DescribeLoadBalancersCall(const std::string& name) {
  return QueryCall("elasticloadbalancing", "DescribeLoadBalancers", kElbVersion,
                   {{"Names.member.1", name}});
}
Call DescribeTableCall(const std::string& table) {
  json::Value body = json::Value::object();
  body["TableName"] = table;
  Call c{.service = "dynamodb", .operation = "DescribeTable", .method = "POST", .path = "/"};
  c.headers = {{"Content-Type", "application/x-amz-json-1.0"},
               {"X-Amz-Target", "DynamoDB_20120810.DescribeTable"}};
  c.body = json::Marshal(body);
  return c;
}
Call GetFunctionCall(const std::string& name) {
  return Call{.service = "lambda", .operation = "GetFunction",
              .path = "/2015-03-31/functions/" + httpclient::EscapePathSegment(name)};
}
Call DescribeFileSystemsCall(const std::string& id) {
  Call c{.service = "elasticfilesystem", .operation = "DescribeFileSystems",
         .path = "/2015-02-01/file-systems"};
  c.query = {{"FileSystemId", id}};
  return c;
}
Call DescribeMskClusterCall(const std::string& arn) {
  return Call{.service = "kafka", .operation = "DescribeCluster",
              .path = "/v1/clusters/" + httpclient::EscapePathSegment(arn)};
}

utils::Result<std::string> InstanceNameTag(const Config& c, const std::string& id) {
  return QueryName(c, DescribeInstancesCall(id), [](const pugi::xml_node& root) {
    for (pugi::xml_node r : root.child("reservationSet").children("item")) {
      for (pugi::xml_node i : r.child("instancesSet").children("item")) {
        if (auto name = NameTag(i.child("tagSet"))) return *name;
      }
    }
    return std::string();
  });
}

utils::Result<std::string> VolumeNameTag(const Config& c, const std::string& id) {
  return QueryName(c, DescribeVolumesCall(id), [](const pugi::xml_node& root) {
    for (pugi::xml_node v : root.child("volumeSet").children("item")) {
      if (auto name = NameTag(v.child("tagSet"))) return *name;
    }
    return std::string();
  });
}

utils::Result<std::string> FirstDBInstanceId(const Config& c, const std::string& id) {
  return QueryName(c, DescribeDBInstancesCall(id), [](const pugi::xml_node& root) {
    return FirstUnderResult(root, "DBInstances", "DBInstance", "DBInstanceIdentifier");
  });
}
utils::Result<std::string> FirstDBClusterId(const Config& c, const std::string& id) {
  return QueryName(c, DescribeDBClustersCall(id), [](const pugi::xml_node& root) {
    return FirstUnderResult(root, "DBClusters", "DBCluster", "DBClusterIdentifier");
  });
}
utils::Result<std::string> FirstCacheClusterId(const Config& c, const std::string& id) {
  return QueryName(c, DescribeCacheClustersCall(id), [](const pugi::xml_node& root) {
    return FirstUnderResult(root, "CacheClusters", "CacheCluster", "CacheClusterId");
  });
}
utils::Result<std::string> FirstRedshiftClusterId(const Config& c, const std::string& id) {
  return QueryName(c, DescribeRedshiftClustersCall(id), [](const pugi::xml_node& root) {
    return FirstUnderResult(root, "Clusters", "Cluster", "ClusterIdentifier");
  });
}
utils::Result<std::string> FirstLoadBalancerName(const Config& c, const std::string& name) {
  return QueryName(c, DescribeLoadBalancersCall(name), [](const pugi::xml_node& root) {
    return FirstUnderResult(root, "LoadBalancers", "member", "LoadBalancerName");
  });
}

utils::Result<std::string> TableName(const Config& c, const std::string& table) {
  auto a = JsonAnswer<TableAnswer>(c, DescribeTableCall(table));
  if (!a) return utils::Fail(a.error());
  return a->Table.TableName;
}
utils::Result<std::string> FunctionName(const Config& c, const std::string& name) {
  auto a = JsonAnswer<FunctionAnswer>(c, GetFunctionCall(name));
  if (!a) return utils::Fail(a.error());
  return a->Configuration.FunctionName;
}
utils::Result<std::string> FirstFileSystemName(const Config& c, const std::string& id) {
  auto a = JsonAnswer<FileSystemsAnswer>(c, DescribeFileSystemsCall(id));
  if (!a) return utils::Fail(a.error());
  return a->FileSystems.empty() ? std::string() : a->FileSystems.front().Name;
}
utils::Result<std::string> MskClusterName(const Config& c, const std::string& arn) {
  auto a = JsonAnswer<MskAnswer>(c, DescribeMskClusterCall(arn));
  if (!a) return utils::Fail(a.error());
  return a->clusterInfo.clusterName;
}

}  // namespace awsapi
