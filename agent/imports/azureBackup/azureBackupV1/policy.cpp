#include "agent/imports/azureBackup/azureBackupV1/policy.h"

#include <utility>

#include "agent/utils/convert.h"
#include "agent/utils/location_error.h"

namespace azureBackupV1 {
namespace {

struct assetListResponse {
  std::vector<assetResponse> Value;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("value", &assetListResponse::Value));
  }
};

struct policyListResponse {
  std::vector<policyResponse> Value;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("value", &policyListResponse::Value));
  }
};

}  // namespace

std::string getAssetName(const assetProperties& asset) {
  if (utils::IsDirectoryPath(asset.FriendlyName) && asset.ComputerName && !asset.ComputerName->empty()) {
    return *asset.ComputerName;
  }
  return asset.FriendlyName;
}

std::optional<std::string> getPolicyName(const assetProperties& asset) {
  if (asset.PolicyName) return *asset.PolicyName;
  if (!asset.PolicyId) return std::nullopt;
  const std::string& id = *asset.PolicyId;
  const auto slash = id.rfind('/');
  return slash == std::string::npos ? id : id.substr(slash + 1);
}

utils::Status AzureBackupClient::fetchAssets() {
  return walkVaults("/backupProtectedItems?api-version=2024-10-01", std::nullopt,
                    [this](const std::string& body, const std::string& rg,
                           const std::string& vault) -> utils::Status {
                      auto page = json::Unmarshal<assetListResponse>(body);
                      if (!page) return utils::Fail(utils::WrapErrWithDebug(page.error(), body));
                      AssetTable& assets = azurePath_.At(rg).At(vault);
                      for (const auto& item : page->Value) {
                        PolicyTable& policies = assets.At(getAssetName(item.Properties));
                        if (auto policy = getPolicyName(item.Properties)) policies.At(*policy) = policyResponse{};
                      }
                      return {};
                    });
}

utils::Result<std::vector<std::pair<std::string, std::vector<std::string>>>>
AzureBackupClient::fetchPolicies() {
  Ordered<std::vector<std::string>> policyAssets;
  auto walked = walkVaults(
      "/backupPolicies?api-version=2024-10-01", std::nullopt,
      [this, &policyAssets](const std::string& body, const std::string& rg,
                            const std::string& vault) -> utils::Status {
        auto page = json::Unmarshal<policyListResponse>(body);
        if (!page) return utils::Fail(utils::WrapErrWithDebug(page.error(), body));
        AssetTable& assets = azurePath_.At(rg).At(vault);
        for (const auto& policy : page->Value) {
          std::vector<std::string>& users = policyAssets.At(policy.Name);
          for (auto& [asset, policies] : assets) {
            if (policyResponse* entry = policies.Find(policy.Name)) {
              *entry = policy;
              users.push_back(asset);
            }
          }
        }
        return {};
      });
  if (!walked) return utils::Fail(utils::WrapErr(walked.error()));
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (auto& [name, users] : policyAssets) out.emplace_back(name, std::move(users));
  return out;
}

utils::Result<std::vector<policyItem>> AzureBackupClient::GetPolicies() {
  if (auto s = fetchAssets(); !s) return utils::Fail(s.error());
  auto policies = fetchPolicies();
  if (!policies) return utils::Fail(policies.error());
  std::vector<policyItem> items;
  for (const auto& [name, users] : *policies) {
    if (users.empty()) items.push_back({name, ""});
    for (const auto& asset : users) items.push_back({name, asset});
  }
  return items;
}

std::vector<utils::Policy> PreparePolicy::ProcessPolicies(const std::vector<policyItem>& items) const {
  std::vector<utils::Policy> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(utils::Policy{i.PolicyName, i.AssetName});
  return out;
}

}  // namespace azureBackupV1
