// The policy step: the root jobs with the objects they protect, the sources of tape jobs, the
// targets of worker jobs, and the policy and asset pairs.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "agent/imports/kit/sql/rows.h"
#include "agent/imports/veeam/veaamV12/client.h"
#include "agent/imports/veeam/veaamV12/drivers/postgres/queries.h"
#include "agent/imports/veeam/veaamV12/drivers/sqlServer/queries.h"
#include "agent/imports/veeam/veaamV12/predicates.h"
#include "agent/utils/location_error.h"

namespace veeamV12 {
namespace {

// One row of the policy statement.
struct policyRow {
  std::string jobId;
  std::string policyName;
  std::optional<std::string> asset;
  std::optional<std::string> hostName;
  std::uint32_t jobType = 0;
  std::optional<std::uint32_t> objectType;
};

// The texts of the one-column rows of a statement; NULL rows are left out.
driver::RowHandler collectTexts(std::vector<std::string>& out) {
  return [&out](driver::Rows& rows) -> utils::Status {
    while (rows.Next()) {
      std::optional<std::string> text;
      if (auto st = kit::sql::Scan(rows, text); !st) return utils::Fail(utils::WrapErr(st.error()));
      if (text) out.push_back(std::move(*text));
    }
    return {};
  };
}

// `text` split at every ", ", empty pieces dropped.
std::vector<std::string> splitIds(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t at = text.find(", ", from);
    std::string piece = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (!piece.empty()) out.push_back(std::move(piece));
    if (at == std::string::npos) break;
    from = at + 2;
  }
  return out;
}

}  // namespace

policyMap* PoliciesMap::find(const std::string& jobId) {
  auto it = entries_.find(jobId);
  return it == entries_.end() ? nullptr : &it->second;
}

policyMap& PoliciesMap::add(const std::string& jobId, policyMap entry) {
  ids_.push_back(jobId);
  return entries_.emplace(jobId, std::move(entry)).first->second;
}

std::vector<std::pair<std::string, policyMap*>> PoliciesMap::entries() {
  std::vector<std::pair<std::string, policyMap*>> out;
  for (const auto& id : ids_) out.emplace_back(id, &entries_.at(id));
  return out;
}

std::vector<std::pair<std::string, const policyMap*>> PoliciesMap::entries() const {
  std::vector<std::pair<std::string, const policyMap*>> out;
  for (const auto& id : ids_) out.emplace_back(id, &entries_.at(id));
  return out;
}

std::string shareObjectTransformer(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string out;
  for (std::size_t i = 0; i < slashed.size();) {
    if (slashed.compare(i, 2, "//") == 0) {
      i += 2;
    } else if (slashed[i] == ':') {
      i += 1;
    } else {
      out += slashed[i++];
    }
  }
  if (auto slash = out.find('/'); slash != std::string::npos) out.erase(slash);
  return out;
}

std::string resolveAssetName(std::uint32_t jobType, std::uint32_t objectType,
                             const std::string& assetName, const std::string& hostName,
                             const std::string& mainHost) {
  std::string name = assetName;
  if (isShareType(objectType) && (isCopy(jobType) || isNasBackup(jobType) || isTape(jobType))) {
    name = shareObjectTransformer(hostName.empty() ? assetName : hostName);
  }
  if (isLocalhost(name)) return mainHost;
  return name;
}

std::vector<policyItem> getAssetsInsidePoliciesAndFormatPolicies(const PoliciesMap& policies) {
  const auto entries = policies.entries();
  std::vector<policyItem> pairs;
  for (const auto& [id, e] : entries) {
    if (e->AssetName.empty()) {
      pairs.push_back({e->PolicyName, ""});
      continue;
    }
    for (const auto& asset : e->AssetName) {
      bool named = false;
      for (const auto& [otherId, f] : entries) {
        if (f->PolicyName != asset) continue;
        named = true;
        for (const auto& inner : f->AssetName) pairs.push_back({e->PolicyName, inner});
      }
      if (!named) pairs.push_back({e->PolicyName, asset});
    }
  }
  // removeDuplicatesFromPolicy: pairs compare as pairs, the first kept.
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<policyItem> out;
  for (auto& p : pairs) {
    if (seen.emplace(p.PolicyName, p.AssetName).second) out.push_back(std::move(p));
  }
  return out;
}

utils::Result<std::vector<policyItem>> VeeamClient::GetPolicies() {
  policiesMap_.clear();
  std::vector<policyRow> rows;
  auto st = query(IsSqlServer() ? sqlServer::QueryPolicies() : postgres::QueryPolicies(), {},
                  kit::sql::Collect(rows, [](driver::Rows& r, policyRow& p) {
                    return kit::sql::Scan(r, p.jobId, p.policyName, p.asset, p.hostName, p.jobType,
                                          p.objectType);
                  }));
  if (!st) return utils::Fail(utils::WrapErr(st.error()));

  for (const auto& row : rows) {
    std::vector<std::string> candidates;
    if (isTape(row.jobType)) {
      auto found = findAssetsByTapePolicy(row.jobId, row.jobType);
      if (!found) return utils::Fail(utils::WrapErr(found.error()));
      candidates = std::move(*found);
    } else {
      candidates.push_back(row.asset.value_or(""));
    }
    for (auto& candidate : candidates) {
      if (row.asset && row.hostName && row.objectType) {
        candidate =
            resolveAssetName(row.jobType, *row.objectType, candidate, *row.hostName, MAIN_HOST_);
      }
      policyMap* entry = policiesMap_.find(row.jobId);
      if (entry == nullptr) {
        entry = &policiesMap_.add(
            row.jobId, policyMap{.PolicyType = row.jobType, .PolicyName = row.policyName});
      }
      entry->PolicyName = row.policyName;
      if (!candidate.empty() && std::find(entry->AssetName.begin(), entry->AssetName.end(),
                                          candidate) == entry->AssetName.end()) {
        entry->AssetName.push_back(std::move(candidate));
      }
    }
  }

  if (auto workers = getAssetsFromRootPolicies(); !workers) return utils::Fail(workers.error());
  return getAssetsInsidePoliciesAndFormatPolicies(policiesMap_);
}

utils::Result<std::vector<std::string>> VeeamClient::findAssetsByTapePolicy(
    const std::string& jobId, std::uint32_t jobType) {
  if (isTapeBackup(jobType)) return getAssetsFromBackupTapeJob(jobId);
  if (isFileTape(jobType)) return getAssetsFromFileTapeJob(jobId);
  return std::vector<std::string>{};
}

utils::Result<std::vector<std::string>> VeeamClient::getAssetsFromBackupTapeJob(
    const std::string& jobId) {
  const bool ms = IsSqlServer();
  std::vector<std::string> names;
  if (auto st = query(ms ? sqlServer::QueryLinkedJobs() : postgres::QueryLinkedJobs(),
                      {driver::Value(jobId)}, collectTexts(names));
      !st) {
    return utils::Fail(st.error());
  }
  std::vector<std::string> repositories;
  if (auto st =
          query(ms ? sqlServer::QueryLinkedRepositories() : postgres::QueryLinkedRepositories(),
                {driver::Value(jobId)}, collectTexts(repositories));
      !st) {
    return utils::Fail(st.error());
  }
  for (const auto& repository : repositories) {
    std::vector<driver::Value> args = {driver::Value(repository)};
    if (ms) args.push_back(driver::Value(repository));
    if (auto st = query(
            ms ? sqlServer::QueryAssetsFromRepository() : postgres::QueryAssetsFromRepository(),
            args, collectTexts(names));
        !st) {
      return utils::Fail(st.error());
    }
  }
  return names;
}

utils::Result<std::vector<std::string>> VeeamClient::getAssetsFromFileTapeJob(
    const std::string& jobId) {
  const bool ms = IsSqlServer();
  std::optional<std::string> hostIds;
  auto st = query(ms ? sqlServer::QueryFileTapeJobHostIds() : postgres::QueryFileTapeJobHostIds(),
                  {driver::Value(jobId)}, [&hostIds](driver::Rows& rows) -> utils::Status {
                    while (rows.Next()) {
                      if (auto read = kit::sql::Scan(rows, hostIds); !read) {
                        return utils::Fail(utils::WrapErr(read.error()));
                      }
                    }
                    return {};
                  });
  if (!st) return utils::Fail(st.error());
  std::vector<std::string> names;
  if (!hostIds) return names;
  const std::vector<std::string> ids = splitIds(*hostIds);
  if (ids.empty()) return names;
  std::vector<driver::Value> args(ids.begin(), ids.end());
  std::vector<std::string> hosts;
  if (auto read = query(ms ? sqlServer::QueryFileTapeJobHostNames(ids.size())
                           : postgres::QueryFileTapeJobHostNames(ids.size()),
                        args, collectTexts(hosts));
      !read) {
    return utils::Fail(read.error());
  }
  for (const auto& host : hosts) names.push_back(shareObjectTransformer(host));
  return names;
}

utils::Result<std::vector<std::pair<std::string, std::string>>> VeeamClient::getWorkers(
    const std::string& policyJobId) {
  std::vector<std::pair<std::string, std::string>> workers;
  auto st = query(IsSqlServer() ? sqlServer::QueryGetWorkers() : postgres::QueryGetWorkers(),
                  {driver::Value(policyJobId)}, [&workers](driver::Rows& rows) -> utils::Status {
                    while (rows.Next()) {
                      std::string id;
                      std::string target;
                      if (auto read = kit::sql::Scan(rows, id, kit::sql::OrEmpty(target)); !read) {
                        return utils::Fail(utils::WrapErr(read.error()));
                      }
                      workers.emplace_back(std::move(id), std::move(target));
                    }
                    return {};
                  });
  if (!st) return utils::Fail(st.error());
  return workers;
}

utils::Status VeeamClient::getAssetsFromRootPolicies() {
  for (auto& [jobId, entry] : policiesMap_.entries()) {
    if (!entry->AssetName.empty()) continue;
    auto workers = getWorkers(jobId);
    if (!workers) return utils::Fail(workers.error());
    for (auto& [id, target] : *workers) entry->AssetName.push_back(std::move(target));
  }
  return {};
}

}  // namespace veeamV12
