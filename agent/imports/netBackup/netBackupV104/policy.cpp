#include <optional>
#include <utility>

#include "agent/imports/netBackup/netBackupV104/steps.h"
#include "agent/utils/location_error.h"
#include "base/httpclient/encoding.h"

namespace netBackupV104 {

using utils::Fail;
using utils::Result;

inline constexpr char kClassicPolicyFilter[] =
    "(autoManagedType eq 0) and (policyType ne 'Deployment')";

Result<std::vector<policyResponse>> fetchProtectPlans(NetBackupClient& client);

Result<std::vector<policyResponse>> fetchPolicies(NetBackupClient& client) {
  auto listed =
      client.List<policyListData>("/config/policies", {{"filter", {kClassicPolicyFilter}}});
  if (!listed) return Fail(utils::WrapErr(listed.error()));
  std::vector<std::optional<policyResponse>> results(listed->size());
  auto st = detail::FanOut(listed->size(), [&](std::size_t slot) -> utils::Status {
    auto body =
        client.Get("/config/policies/" + httpclient::EscapePathSegment((*listed)[slot].Id));
    if (!body) return Fail(utils::WrapErr(body.error()));
    auto detail = json::Unmarshal<policyDetailResponse>(*body);
    if (!detail) return Fail(utils::WrapErrWithDebug(detail.error(), *body));
    auto& p = detail->Data.Attributes.Policy;
    policyResponse r{std::move(p.PolicyName), {}};
    for (auto& c : p.Clients) r.Assets.push_back(std::move(c.HostName));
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

Result<std::vector<policyItem>> GetPolicies(NetBackupClient& client) {
  auto plans = fetchProtectPlans(client);
  if (!plans) return Fail(plans.error());
  auto classic = fetchPolicies(client);
  if (!classic) return Fail(classic.error());
  std::vector<policyItem> out;
  for (auto* list : {&*classic, &*plans}) {
    for (auto& r : *list) {
      if (r.Assets.empty()) {
        out.push_back({r.Name, ""});
        continue;
      }
      for (auto& a : r.Assets) out.push_back({r.Name, std::move(a)});
    }
  }
  return out;
}

}  // namespace netBackupV104
