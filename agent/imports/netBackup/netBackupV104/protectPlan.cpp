#include <optional>
#include <utility>

#include "agent/imports/netBackup/netBackupV104/steps.h"
#include "agent/utils/location_error.h"
#include "base/httpclient/encoding.h"
#include "base/strings/strings.h"

namespace netBackupV104 {

using utils::Fail;
using utils::Result;

namespace {
// The plan's id inside the filter's quotes, each single quote doubled.
std::string AssetFilter(std::string_view planId) {
  std::string quoted;
  for (char c : planId) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return "commonAssetAttributes/activeProtection/protectionDetailsList/any(s:s/sloId eq '" +
         quoted + "')";
}
}  // namespace

Result<std::vector<policyResponse>> fetchProtectPlans(NetBackupClient& client) {
  auto plans = client.List<protectPlanListData>("/servicecatalog/slos");
  if (!plans) return Fail(utils::WrapErr(plans.error()));
  std::vector<std::optional<policyResponse>> results(plans->size());
  auto st = detail::FanOut(plans->size(), [&](std::size_t slot) -> utils::Status {
    const auto& plan = (*plans)[slot];
    std::string workload = utils::AsciiLowerCopy(plan.Attributes.WorkloadType);
    auto assets = client.List<protectPlanAssetListData>(
        "/asset-service/workloads/" + httpclient::EscapePathSegment(workload) + "/assets",
        {{"filter", {AssetFilter(plan.Id)}}});
    if (!assets) return Fail(utils::WrapErr(assets.error()));
    policyResponse r{plan.Attributes.PolicyDefinition.Policy.PolicyName, {}};
    for (auto& a : *assets) r.Assets.push_back(std::move(a.Attributes.CommonAssetAttributes.DisplayName));
    results[slot] = std::move(r);
    return {};
  });
  if (!st) return Fail(st.error());
  std::vector<policyResponse> out;
  for (auto& r : results) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace netBackupV104
