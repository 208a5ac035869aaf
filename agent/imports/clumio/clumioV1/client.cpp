#include "agent/imports/clumio/clumioV1/client.h"

#include <chrono>
#include <map>
#include <utility>

#include "agent/http/request.h"
#include "agent/imports/clumio/clumioV1/responses.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/location_error.h"
#include "base/json/json.h"

namespace clumioV1 {
namespace {

using utils::Fail;
using utils::Result;
using utils::Status;

// The media type of the API's version 1 answers, written with the backslash before the
// asterisk as the product has always been sent it.
constexpr char kAccept[] = "application/api.clumio.\\*=v1+json";

constexpr char kProtectedIn[] = R"({"protection_status": {"$in": ["protected"]}})";
constexpr char kProtectedEq[] = R"({"protection_status": {"$eq": "protected"}})";
constexpr char kErrorsAndWarnings[] = R"({"severity": {"$in": ["error", "warning"]}})";

// The operators of a filter, each left out when empty.
struct filterOperators {
  std::vector<std::string> In;
  std::string Neq;
  std::string Eq;
  std::string Lte;
  std::string Lt;
  std::string Gte;
  std::string Gt;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("$in", &filterOperators::In, json::OmitEmpty),
                           json::Field("$neq", &filterOperators::Neq, json::OmitEmpty),
                           json::Field("$eq", &filterOperators::Eq, json::OmitEmpty),
                           json::Field("$lte", &filterOperators::Lte, json::OmitEmpty),
                           json::Field("$lt", &filterOperators::Lt, json::OmitEmpty),
                           json::Field("$gte", &filterOperators::Gte, json::OmitEmpty),
                           json::Field("$gt", &filterOperators::Gt, json::OmitEmpty));
  }
};

struct taskFilter {
  filterOperators Category;
  filterOperators Genre;
  filterOperators CreatedTimestamp;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("category", &taskFilter::Category),
                           json::Field("genre", &taskFilter::Genre),
                           json::Field("created_timestamp", &taskFilter::CreatedTimestamp));
  }
};

struct protectionStatsFilter {
  filterOperators PrimaryEntityId;
  filterOperators ActivityStartTimestamp;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("primary_entity.id", &protectionStatsFilter::PrimaryEntityId),
        json::Field("activity_start_timestamp", &protectionStatsFilter::ActivityStartTimestamp));
  }
};

httpclient::Values PagedQuery(std::string filter = {}) {
  httpclient::Values query{{"limit", {std::to_string(maxPerPage)}}};
  if (!filter.empty()) query["filter"] = {std::move(filter)};
  return query;
}

Task ToTask(const responses::taskItemResponse& item) {
  return Task{.Id = item.Id,
              .Status = item.Status,
              .CreatedTime = item.CreatedTimestamp,
              .StartTime = item.StartTimestamp,
              .EndTime = item.EndTimestamp,
              .Level = item.Type,
              .AssetId = item.PrimaryEntity.Id,
              .AssetType = item.PrimaryEntity.Type};
}

// Decodes one page of a list and hands its items to `keep`; gives the page's next link.
template <class Response, class Keep>
Result<std::string> TakePage(const std::string& body, Keep&& keep) {
  auto page = json::Unmarshal<Response>(body);
  if (!page) return Fail(page.error());
  for (const auto& item : page->Embedded.Items) keep(item);
  return page->Links.Next.Href;
}

}  // namespace

Result<std::string> TaskFilter(const std::vector<std::string>& categories,
                               const std::string& start, const std::string& end) {
  taskFilter filter;
  filter.Category.In = categories;
  filter.Genre.In = {"operational"};
  filter.CreatedTimestamp.Lte = end;
  filter.CreatedTimestamp.Gte = start;
  return json::TryMarshal(filter);
}

Result<std::string> ProtectionStatsFilter(const std::string& assetId, const std::string& from,
                                          const std::string& to) {
  protectionStatsFilter filter;
  filter.PrimaryEntityId.In = {assetId};
  filter.ActivityStartTimestamp.Lt = to;
  filter.ActivityStartTimestamp.Gte = from;
  return json::TryMarshal(filter);
}

Result<std::string> Client::request(const std::string& url,
                                    const std::optional<httpclient::Values>& query) {
  http::RequestConfig rc;
  rc.Method = "GET";
  rc.URL = url;
  rc.QueryParams = query;
  rc.Headers = {{"Accept", kAccept}, {"Authorization", "Bearer " + config_.Token}};
  rc.UseSSL = true;  // certificates are verified whatever this says
  rc.Retries = 5;
  rc.RetryWaitMax = std::chrono::seconds(60);

  auto resp = http::GetHttpClient(std::move(rc))->Do();
  if (!resp) return Fail(resp.error());
  if (resp->status == 200 || resp->status == 201) return std::move(resp->body);
  // The address as requested: a next link's own query stays, the values added here do not.
  return Fail(kit::RequestError(resp->status, resp->reason, std::move(resp->body), url,
                               kit::UrlQuery::kKeep));
}

Status Client::paginate(const std::string& path, const httpclient::Values& query,
                        const PageHandler& handler) {
  const std::string first = resolveURL(path);
  // The walk's guard knows the first page with its query, so that a link back to it repeats.
  std::string firstSeen = first;
  if (std::string encoded = httpclient::EncodeQuery(query); !encoded.empty()) {
    firstSeen += "?" + encoded;
  }
  auto offHost = [&path] {
    return utils::Error("next page link of " + path + " does not stay on the API address");
  };

  // The exact address of the next page: ApiUrl followed by the link, as the product wrote it.
  std::optional<std::string> next;
  return kit::WalkLinks(
      kit::Paging{path, options_.max_pages}, config_.ApiUrl, firstSeen,
      [&](const std::string&) -> Result<std::string> {
        auto body = next ? request(*next, std::nullopt) : request(first, query);
        if (!body) return Fail(body.error());
        auto href = handler(*body);
        if (!href) return Fail(href.error());
        if (href->empty()) return std::string();
        // Only a path of the API's own: ApiUrl + "@host/..." or ".host/..." would name
        // another server, and the token would go with the request.
        if ((*href)[0] != '/' || (href->size() > 1 && (*href)[1] == '/')) return Fail(offHost());
        std::string url = config_.ApiUrl + *href;
        if (!kit::ResolveLink(config_.ApiUrl, url)) return Fail(offHost());
        next = url;
        return url;
      });
}

Result<Task> Client::FindTask(const std::string& taskId) {
  auto body = request(resolveURL("/tasks/" + httpclient::EscapePathSegment(taskId)), std::nullopt);
  if (!body) return Fail(kit::LocatedKeepingStatus(body.error()));
  auto item = json::Unmarshal<responses::taskItemResponse>(*body);
  if (!item) return Fail(utils::WrapErrWithDebug(item.error(), *body));
  return ToTask(*item);
}

Result<std::vector<Task>> Client::GetBackupTasks(const std::string& start,
                                                 const std::string& end) {
  return getTasks(start, end, {"backup", "snapshot"});
}

Result<std::vector<Task>> Client::GetRestoreTasks(const std::string& start,
                                                  const std::string& end) {
  return getTasks(start, end, {"restore", "snapshot_restore"});
}

Result<std::vector<Task>> Client::getTasks(const std::string& start, const std::string& end,
                                           const std::vector<std::string>& categories) {
  auto filter = TaskFilter(categories, start, end);
  if (!filter) return Fail(utils::WrapErr(filter.error()));
  std::vector<Task> tasks;
  auto st = paginate("/tasks", PagedQuery(*filter), [&](const std::string& body) {
    return TakePage<responses::taskResponse>(
        body, [&](const responses::taskItemResponse& item) { tasks.push_back(ToTask(item)); });
  });
  if (!st) return Fail(utils::WrapErr(st.error()));
  return tasks;
}

Result<std::vector<TaskDetail>> Client::GetTaskDetails(const std::string& taskId) {
  std::vector<TaskDetail> details;
  auto st = paginate("/tasks/" + httpclient::EscapePathSegment(taskId) + "/details",
                     PagedQuery(kErrorsAndWarnings), [&](const std::string& body) {
                       return TakePage<responses::taskDetailsResponse>(
                           body, [&](const responses::taskDetailItem& item) {
                             details.push_back({item.Details, item.Severity, item.Timestamp});
                           });
                     });
  if (!st) return Fail(utils::WrapErr(st.error()));
  return details;
}

Result<TaskProtectionStatistic> Client::GetTaskProtectionStatistics(const std::string& assetId,
                                                                    const std::string& from,
                                                                    const std::string& to) {
  auto filter = ProtectionStatsFilter(assetId, from, to);
  if (!filter) return Fail(utils::WrapErr(filter.error()));
  auto body = request(resolveURL("/stats/protection/activity"),
                      httpclient::Values{{"limit", {"1"}}, {"filter", {*filter}}});
  if (!body) return Fail(utils::WrapErr(body.error()));
  auto stats = json::Unmarshal<responses::protectionStatisticsResponse>(*body);
  if (!stats) return Fail(utils::WrapErr(stats.error()));
  TaskProtectionStatistic out;
  if (!stats->Embedded.Items.empty()) out.Size = stats->Embedded.Items.front().Details.Transferred;
  return out;
}

Result<std::vector<Policy>> Client::getPolicies() {
  std::vector<Policy> policies;
  auto st = paginate("/policies/definitions", PagedQuery(), [&](const std::string& body) {
    return TakePage<responses::policyDefinitionResponse>(
        body, [&](const responses::policyDefinitionItem& item) {
          Policy policy{.Id = item.Id, .PolicyName = item.Name, .Operations = {}};
          for (const auto& op : item.Operations) {
            PolicyOperation operation{.Type = op.Type, .RetentionUnit = "", .RetentionValue = 0};
            if (!op.Slas.empty()) {
              operation.RetentionUnit = op.Slas.front().RetentionDuration.Unit;
              operation.RetentionValue = op.Slas.front().RetentionDuration.Value;
            }
            policy.Operations.push_back(std::move(operation));
          }
          policies.push_back(std::move(policy));
        });
  });
  if (!st) return Fail(st.error());
  return policies;
}

Result<std::vector<Asset>> Client::getAwsEntityAssets() {
  std::vector<Asset> assets;
  auto st = paginate("/datasources/aws/entities", PagedQuery(kProtectedIn),
                     [&](const std::string& body) {
                       return TakePage<responses::awsEntityAssetResponse>(
                           body, [&](const responses::awsEntityAssetItem& item) {
                             if (item.EntityType == "protection_group_s3_asset") return;
                             assets.push_back({item.Id, item.PolicyId,
                                               item.Name.empty() ? item.NativeId : item.Name});
                           });
                     });
  if (!st) return Fail(st.error());
  return assets;
}

Result<std::vector<Asset>> Client::getAwsMsSqlAssets() {
  std::vector<Asset> assets;
  auto st = paginate("/datasources/aws/ec2-mssql/databases", PagedQuery(kProtectedEq),
                     [&](const std::string& body) {
                       return TakePage<responses::awsMsSqlAssetResponse>(
                           body, [&](const responses::awsMsSqlAssetItem& item) {
                             assets.push_back(
                                 {item.Id, item.ProtectionInfo.PolicyId, item.HostEndpoint});
                           });
                     });
  if (!st) return Fail(st.error());
  return assets;
}

Result<std::vector<Asset>> Client::getAwsS3Assets() {
  std::vector<Asset> assets;
  auto st = paginate("/datasources/protection-groups/s3-assets", PagedQuery(kProtectedIn),
                     [&](const std::string& body) {
                       return TakePage<responses::awsS3AssetResponse>(
                           body, [&](const responses::awsS3AssetItem& item) {
                             assets.push_back(
                                 {item.Id, item.ProtectionInfo.PolicyId, item.BucketName});
                           });
                     });
  if (!st) return Fail(st.error());
  return assets;
}

Result<std::vector<Asset>> Client::getO365CommonAssets(const std::string& path) {
  std::vector<Asset> assets;
  auto st = paginate("/datasources/microsoft365" + path, PagedQuery(kProtectedEq),
                     [&](const std::string& body) {
                       return TakePage<responses::o365CommonAssetResponse>(
                           body, [&](const responses::o365CommonAssetItem& item) {
                             assets.push_back({item.Id, item.ProtectionInfo.PolicyId, item.Email});
                           });
                     });
  if (!st) return Fail(st.error());
  return assets;
}

Result<std::vector<Asset>> Client::getO365SiteAssets() {
  std::vector<Asset> assets;
  auto st = paginate("/datasources/microsoft365/sites", PagedQuery(kProtectedEq),
                     [&](const std::string& body) {
                       return TakePage<responses::o365SiteAssetResponse>(
                           body, [&](const responses::o365SiteAssetItem& item) {
                             assets.push_back({item.Id, item.ProtectionInfo.PolicyId,
                                               item.DisplayName + " (o365_site)"});
                           });
                     });
  if (!st) return Fail(st.error());
  return assets;
}

Result<std::vector<Asset>> Client::getAssets() {
  std::vector<Asset> all;
  auto add = [&all](Result<std::vector<Asset>> list) -> Status {
    if (!list) return Fail(list.error());
    all.insert(all.end(), std::make_move_iterator(list->begin()),
               std::make_move_iterator(list->end()));
    return {};
  };
  // In this order, so that the pairs of a policy list its assets the same way every run.
  if (auto st = add(getAwsEntityAssets()); !st) return Fail(utils::WrapErr(st.error()));
  if (auto st = add(getAwsMsSqlAssets()); !st) return Fail(utils::WrapErr(st.error()));
  if (auto st = add(getAwsS3Assets()); !st) return Fail(utils::WrapErr(st.error()));
  if (auto st = add(getO365CommonAssets("/mailboxes")); !st) {
    return Fail(utils::WrapErr(st.error()));
  }
  if (auto st = add(getO365CommonAssets("/drives")); !st) return Fail(utils::WrapErr(st.error()));
  if (auto st = add(getO365SiteAssets()); !st) return Fail(utils::WrapErr(st.error()));
  return all;
}

Result<std::pair<std::vector<Policy>, std::vector<PolicyAsset>>> Client::GetPolicies() {
  auto policies = getPolicies();
  if (!policies) return Fail(utils::WrapErr(policies.error()));
  auto assets = getAssets();
  if (!assets) return Fail(assets.error());

  std::vector<PolicyAsset> pairs;
  for (const Policy& policy : *policies) {
    bool matched = false;
    for (const Asset& asset : *assets) {
      if (asset.PolicyId != policy.Id) continue;
      pairs.push_back({policy.Id, policy.PolicyName, asset.Id, asset.Name});
      matched = true;
    }
    if (!matched) pairs.push_back({policy.Id, policy.PolicyName, "", ""});
  }
  return std::make_pair(std::move(*policies), std::move(pairs));
}

}  // namespace clumioV1
