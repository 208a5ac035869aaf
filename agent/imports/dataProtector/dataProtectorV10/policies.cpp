#include "agent/imports/dataProtector/dataProtectorV10/policies.h"

#include <set>

#include "agent/imports/dataProtector/dataProtectorV10/names.h"
#include "agent/utils/convert.h"
#include "base/strings/strings.h"

namespace dataProtectorV10 {

utils::Result<std::vector<utils::Policy>> PolicyProcessor::Process(
    const std::vector<BackupSpec>& backupSpecs,
    const std::vector<ObjectOperation>& objectOperations) {
  std::vector<utils::Policy> out = processBackupSpecs(backupSpecs);
  for (auto& p : processObjectOperations(objectOperations)) out.push_back(std::move(p));
  return out;
}

std::vector<utils::Policy> processBackupSpecs(const std::vector<BackupSpec>& backupSpecs) {
  std::vector<utils::Policy> out;
  for (const BackupSpec& spec : backupSpecs) {
    const std::string policy = resolvePolicyName(spec.Type, spec.Name);
    std::vector<std::string> assets;
    std::set<std::string> seen;
    for (const SpecificationObject& object : spec.Objects.Items) {
      for (auto& name : resolvePolicyAssets(spec.Type, object)) {
        if (seen.insert(name).second) assets.push_back(std::move(name));
      }
    }
    if (assets.empty()) {
      out.push_back({policy, ""});
      continue;
    }
    for (auto& asset : assets) out.push_back({policy, std::move(asset)});
  }
  return out;
}

std::vector<utils::Policy> processObjectOperations(const std::vector<ObjectOperation>& operations) {
  std::vector<utils::Policy> out;
  for (const ObjectOperation& op : operations) {
    if (op.Type == "copy" || op.Type == "verification") out.push_back({UpperName(op.Name), ""});
  }
  return out;
}

std::string resolvePolicyName(std::string_view type, std::string_view name) {
  if (utils::AsciiLowerCopy(type) == "datalist") return UpperName(name);
  std::string full(type);
  full += ' ';
  full += name;
  return UpperName(full);
}

std::vector<std::string> resolvePolicyAssets(std::string_view specificationType,
                                             const SpecificationObject& object) {
  if (utils::AsciiLowerCopy(specificationType) != "veagent") return {object.Client};
  static const VirtualDataCenter kNone;
  const VirtualDataCenter& center = object.DataCenter ? *object.DataCenter : kNone;
  if (center.Hosts.Host.empty()) return {center.VirtualizationServer};
  std::vector<std::string> out;
  for (const VirtualHost& host : center.Hosts.Host) {
    std::string_view name = host.Name;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
      name.remove_prefix(slash + 1);
    }
    if (auto guid = name.find(" (GUID:"); guid != std::string_view::npos) {
      name = name.substr(0, guid);
    }
    out.emplace_back(utils::TrimSpace(name));
  }
  return out;
}

}  // namespace dataProtectorV10
