// Schedule policies and what they cover: plans, client groups, virtual server subclients and
// single clients.
#include <mutex>
#include <string>
#include <utility>

#include "agent/imports/commvault/commvaultV1132/api/endpoints/endpoints.h"
#include "agent/utils/location_error.h"
#include "base/utils/task_group.h"

namespace commvaultV1132::api::endpoints {
namespace {

// A GET of an endpoint below the API; ids enter paths only as decimal numbers.
http::RequestConfig Get(std::string path) {
  http::RequestConfig rc;
  rc.Method = "GET";
  rc.URL = std::move(path);
  return rc;
}

bool KnownPolicyType(int type) {
  return type == DataProtectionPolicyType || type == AuxiliaryCopyPolicyType ||
         type == BackupCopyPolicyType;
}

}  // namespace

utils::Result<std::vector<SchedulePolicy>> EndpointApiClient::getSchedulePolicies() {
  auto body = apiClient.Request(Get("SchedulePolicy"));
  if (!body) return utils::Fail(body.error());
  auto decoded = json::Unmarshal<SchedulePoliciesResponse>(*body);
  if (!decoded) return utils::Fail(decoded.error());
  return std::move(decoded->TaskDetail);
}

utils::Result<std::optional<std::vector<SchedulePolicyAssociation>>>
EndpointApiClient::getSchedulePolicyDetails(int64_t taskId) {
  auto body = apiClient.Request(Get("SchedulePolicy/" + std::to_string(taskId)));
  if (!body) return utils::Fail(utils::WrapErr(body.error()));
  auto decoded = json::Unmarshal<SchedulePolicyDetails>(*body);
  if (!decoded) return utils::Fail(utils::WrapErrWithDebug(decoded.error(), *body));
  return std::move(decoded->TaskInfo.Associations);
}

utils::Result<std::optional<std::vector<PlanEntity>>> EndpointApiClient::getPlanAssociations(
    int64_t planId) {
  auto body =
      apiClient.Request(Get("v2/Plan/" + std::to_string(planId) + "/AssociatedEntities"));
  if (!body) return utils::Fail(body.error());
  auto decoded = json::Unmarshal<PlanAssociations>(*body);
  if (!decoded) return utils::Fail(decoded.error());
  return std::move(decoded->Entities);
}

utils::Result<std::vector<AssociatedClient>> EndpointApiClient::getClientGroup(
    int64_t clientGroupId) {
  auto body = apiClient.Request(Get("ClientGroup/" + std::to_string(clientGroupId)));
  if (!body) return utils::Fail(body.error());
  auto decoded = json::Unmarshal<ClientGroup>(*body);
  if (!decoded) return utils::Fail(decoded.error());
  return std::move(decoded->ClientGroupDetail.AssociatedClients);
}

utils::Result<SubClient> EndpointApiClient::getSubClient(int64_t subclientId) {
  auto body = apiClient.Request(Get("Subclient/" + std::to_string(subclientId)));
  if (!body) return utils::Fail(body.error());
  auto decoded = json::Unmarshal<SubclientResponse>(*body);
  if (!decoded) return utils::Fail(decoded.error());
  if (decoded->SubClientProperties.empty()) return SubClient{};
  return std::move(decoded->SubClientProperties.front());
}

utils::Result<std::vector<utils::Policy>> EndpointApiClient::resolvePolicyFromPlan(
    const SchedulePolicy& policy, int64_t planId) {
  const std::string& name = policy.Task.TaskName;
  auto entities = getPlanAssociations(planId);
  if (!entities) return utils::Fail(utils::WrapErr(entities.error()));
  if (!*entities) return std::vector<utils::Policy>{{name, ""}};
  std::vector<utils::Policy> pairs;
  for (const PlanEntity& entity : **entities) {
    if (entity.ApplicationId == VirtualServerApplicationId) {
      auto machines = resolvePolicyFromVirtualServer(policy, entity.SubclientId);
      if (!machines) return utils::Fail(machines.error());
      pairs.insert(pairs.end(), machines->begin(), machines->end());
    } else {
      pairs.push_back({name, entity.ClientName});
    }
  }
  return pairs;
}

utils::Result<std::vector<utils::Policy>> EndpointApiClient::resolvePolicyFromClientGroup(
    const SchedulePolicy& policy, int64_t clientGroupId) {
  auto clients = getClientGroup(clientGroupId);
  if (!clients) return utils::Fail(clients.error());
  std::vector<utils::Policy> pairs;
  for (const AssociatedClient& client : *clients) {
    pairs.push_back({policy.Task.TaskName, client.ClientName});
  }
  return pairs;
}

utils::Result<std::vector<utils::Policy>> EndpointApiClient::resolvePolicyFromVirtualServer(
    const SchedulePolicy& policy, int64_t subclientId) {
  const std::string& name = policy.Task.TaskName;
  auto subclient = getSubClient(subclientId);
  if (!subclient) return utils::Fail(utils::WrapErr(subclient.error()));
  const std::string& clientName = subclient->SubClientEntity.ClientName;
  if (!subclient->VmContent || subclient->VmContent->Children.empty()) {
    return std::vector<utils::Policy>{{name, clientName}};
  }
  std::vector<utils::Policy> pairs;
  for (const VmContentChild& child : subclient->VmContent->Children) {
    pairs.push_back({name, child.Type == VmContentVMNameType ? child.DisplayName : clientName});
  }
  return pairs;
}

utils::Result<std::vector<utils::Policy>> EndpointApiClient::GetPolicies() {
  auto policies = getSchedulePolicies();
  if (!policies) return utils::Fail(policies.error());

  std::vector<utils::Policy> pairs;
  std::mutex mu;  // guards `pairs`
  auto append = [&](std::vector<utils::Policy> more) {
    std::lock_guard<std::mutex> lock(mu);
    pairs.insert(pairs.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  };

  utils::TaskGroup tasks(MaxParallelTasks, utils::TaskGroup::Keep::kLastError);
  for (const SchedulePolicy& policy : *policies) {
    const PolicyTask& task = policy.Task;
    if (!KnownPolicyType(task.PolicyType)) continue;
    if (task.AssociatedObjects == 0 || task.PolicyType == AuxiliaryCopyPolicyType ||
        task.PolicyType == BackupCopyPolicyType || task.TaskFlags.IsIndexBackup) {
      append({{task.TaskName, ""}});
      continue;
    }
    tasks.Go([this, &append, policy]() -> utils::Status {
      auto associations = getSchedulePolicyDetails(policy.Task.TaskId);
      if (!associations) return utils::Fail(associations.error());
      if (!*associations) {
        append({{policy.Task.TaskName, ""}});
        return {};
      }
      for (const SchedulePolicyAssociation& a : **associations) {
        utils::Result<std::vector<utils::Policy>> got;
        if (a.PlanId && *a.PlanId != 0) {
          got = resolvePolicyFromPlan(policy, *a.PlanId);
        } else if (a.ClientGroupId != 0 && a.SubclientId == 0) {
          got = resolvePolicyFromClientGroup(policy, a.ClientGroupId);
        } else if (a.ApplicationId == VirtualServerApplicationId) {
          got = resolvePolicyFromVirtualServer(policy, a.SubclientId);
        } else {
          got = std::vector<utils::Policy>{{policy.Task.TaskName, a.ClientName.value_or("")}};
        }
        // The pairs of earlier associations stay.
        if (!got) return utils::Fail(got.error());
        append(std::move(*got));
      }
      return {};
    });
  }
  if (auto st = tasks.Wait(); !st) return utils::Fail(st.error());
  return pairs;
}

}  // namespace commvaultV1132::api::endpoints
