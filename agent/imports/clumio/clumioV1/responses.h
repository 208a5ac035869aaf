// The Clumio API's answers as the client reads them. Unknown keys are ignored; a missing key
// or null leaves the field empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace clumioV1::responses {

// "_links" -> "_next" -> "href": the next page; absent, null or empty on the last page.
struct linkResponse {
  std::string Href;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("href", &linkResponse::Href));
  }
};
struct paginationLinksResponse {
  linkResponse Next;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("_next", &paginationLinksResponse::Next));
  }
};

// A list answer: the items under "_embedded" -> "items".
template <class Item>
struct embeddedItems {
  std::vector<Item> Items;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("items", &embeddedItems::Items));
  }
};
template <class Item>
struct listResponse {
  embeddedItems<Item> Embedded;
  paginationLinksResponse Links;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("_embedded", &listResponse::Embedded),
                           json::Field("_links", &listResponse::Links));
  }
};

// Policy definitions.
struct retentionDurationResponse {
  std::string Unit;
  int64_t Value = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("unit", &retentionDurationResponse::Unit),
                           json::Field("value", &retentionDurationResponse::Value));
  }
};
struct slaResponse {
  retentionDurationResponse RetentionDuration;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("retention_duration", &slaResponse::RetentionDuration));
  }
};
struct operationResponse {
  std::string Type;
  std::vector<slaResponse> Slas;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("type", &operationResponse::Type),
                           json::Field("slas", &operationResponse::Slas));
  }
};
struct policyDefinitionItem {
  std::string Id;
  std::string Name;
  std::vector<operationResponse> Operations;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &policyDefinitionItem::Id),
                           json::Field("name", &policyDefinitionItem::Name),
                           json::Field("operations", &policyDefinitionItem::Operations));
  }
};
struct policyDefinitionResponse {
  int64_t CurrentCount = 0;
  int64_t Limit = 0;
  embeddedItems<policyDefinitionItem> Embedded;
  paginationLinksResponse Links;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("current_count", &policyDefinitionResponse::CurrentCount),
                           json::Field("limit", &policyDefinitionResponse::Limit),
                           json::Field("_embedded", &policyDefinitionResponse::Embedded),
                           json::Field("_links", &policyDefinitionResponse::Links));
  }
};

// "protection_info" of the assets that carry their policy there.
struct protectionInfoResponse {
  std::string PolicyId;
  std::string InheritingEntityType;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("policy_id", &protectionInfoResponse::PolicyId),
        json::Field("inheriting_entity_type", &protectionInfoResponse::InheritingEntityType));
  }
};

struct awsEntityAssetItem {
  std::string Id;
  std::string PolicyId;
  std::string NativeId;
  std::string Name;
  std::string EntityType;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &awsEntityAssetItem::Id),
                           json::Field("policy_id", &awsEntityAssetItem::PolicyId),
                           json::Field("native_id", &awsEntityAssetItem::NativeId),
                           json::Field("name", &awsEntityAssetItem::Name),
                           json::Field("entity_type", &awsEntityAssetItem::EntityType));
  }
};
using awsEntityAssetResponse = listResponse<awsEntityAssetItem>;

struct awsMsSqlAssetItem {
  std::string Id;
  protectionInfoResponse ProtectionInfo;
  std::string Name;
  std::string InstanceName;
  std::string HostEndpoint;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &awsMsSqlAssetItem::Id),
                           json::Field("protection_info", &awsMsSqlAssetItem::ProtectionInfo),
                           json::Field("name", &awsMsSqlAssetItem::Name),
                           json::Field("instance_name", &awsMsSqlAssetItem::InstanceName),
                           json::Field("host_endpoint", &awsMsSqlAssetItem::HostEndpoint));
  }
};
using awsMsSqlAssetResponse = listResponse<awsMsSqlAssetItem>;

struct awsS3AssetItem {
  std::string Id;
  protectionInfoResponse ProtectionInfo;
  std::string BucketName;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &awsS3AssetItem::Id),
                           json::Field("protection_info", &awsS3AssetItem::ProtectionInfo),
                           json::Field("bucket_name", &awsS3AssetItem::BucketName));
  }
};
using awsS3AssetResponse = listResponse<awsS3AssetItem>;

struct o365CommonAssetItem {
  std::string Id;
  protectionInfoResponse ProtectionInfo;
  std::string Email;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &o365CommonAssetItem::Id),
                           json::Field("protection_info", &o365CommonAssetItem::ProtectionInfo),
                           json::Field("email", &o365CommonAssetItem::Email));
  }
};
using o365CommonAssetResponse = listResponse<o365CommonAssetItem>;

struct o365SiteAssetItem {
  std::string Id;
  protectionInfoResponse ProtectionInfo;
  std::string DisplayName;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &o365SiteAssetItem::Id),
                           json::Field("protection_info", &o365SiteAssetItem::ProtectionInfo),
                           json::Field("display_name", &o365SiteAssetItem::DisplayName));
  }
};
using o365SiteAssetResponse = listResponse<o365SiteAssetItem>;

// Tasks.
struct primaryEntityResponse {
  std::string Id;
  std::string Type;
  std::string Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &primaryEntityResponse::Id),
                           json::Field("type", &primaryEntityResponse::Type),
                           json::Field("value", &primaryEntityResponse::Value));
  }
};
struct taskItemResponse {
  std::string Id;
  std::string Type;
  std::string Category;
  primaryEntityResponse PrimaryEntity;
  std::string Status;
  std::string CreatedTimestamp;
  std::optional<std::string> StartTimestamp;
  std::optional<std::string> EndTimestamp;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &taskItemResponse::Id),
                           json::Field("type", &taskItemResponse::Type),
                           json::Field("category", &taskItemResponse::Category),
                           json::Field("primary_entity", &taskItemResponse::PrimaryEntity),
                           json::Field("status", &taskItemResponse::Status),
                           json::Field("created_timestamp", &taskItemResponse::CreatedTimestamp),
                           json::Field("start_timestamp", &taskItemResponse::StartTimestamp),
                           json::Field("end_timestamp", &taskItemResponse::EndTimestamp));
  }
};
using taskResponse = listResponse<taskItemResponse>;

struct taskDetailItem {
  std::string Details;
  std::string Severity;
  std::string Timestamp;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("details", &taskDetailItem::Details),
                           json::Field("severity", &taskDetailItem::Severity),
                           json::Field("timestamp", &taskDetailItem::Timestamp));
  }
};
using taskDetailsResponse = listResponse<taskDetailItem>;

// Protection statistics.
struct protectionActivityDetails {
  uint64_t Transferred = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("transferred", &protectionActivityDetails::Transferred));
  }
};
struct protectionActivityItem {
  protectionActivityDetails Details;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("details", &protectionActivityItem::Details));
  }
};
using protectionStatisticsResponse = listResponse<protectionActivityItem>;

}  // namespace clumioV1::responses
