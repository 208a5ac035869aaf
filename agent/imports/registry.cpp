/*
 * Keeps one process-wide table of backup tools and their executors, with two phases. While it is
 * open, RegisterExecutor checks a tool and version against kSupportedTools and adds the executor
 * under the lock. The first read through ToolsAvailables sets a flag that ends this phase, and
 * name, version and two-argument executor lookups all go through that read. Even listing the tool
 * names therefore closes registration.
 */
#include "agent/imports/registry.h"

#include <mutex>

namespace imports {
namespace {

struct State {
  std::mutex mu;
  bool fixed = false;
  Registry registry;

  // Every supported tool gets an entry before any executor exists, so a tool without an importer
  // is still listed.
  State() {
    for (const SupportedTool& t : kSupportedTools) {
      registry[std::string(t.Name)].Name = std::string(t.Name);
    }
  }
};

State& GlobalState() {
  static State state;
  return state;
}

const SupportedTool* FindSupported(std::string_view tool) {
  for (const SupportedTool& t : kSupportedTools) {
    if (t.Name == tool) return &t;
  }
  return nullptr;
}

}  // namespace

utils::Status RegisterExecutor(std::string_view tool, std::string_view version,
                               std::shared_ptr<const ToolExecutor> executor) {
  const SupportedTool* supported = FindSupported(tool);
  if (supported == nullptr) {
    return utils::Fail("tool " + std::string(tool) + " is not supported");
  }
  if (supported->Version != version) {
    return utils::Fail("tool " + std::string(tool) + " is served by version " +
                       std::string(supported->Version) + ", not " + std::string(version));
  }
  if (!executor) return utils::Fail("no executor given for tool " + std::string(tool));
  State& state = GlobalState();
  std::lock_guard<std::mutex> lock(state.mu);
  if (state.fixed) {
    return utils::Fail("the tool registry is already in use; register " + std::string(tool) +
                       " at start-up");
  }
  auto& executors = state.registry[std::string(tool)].Executors;
  if (executors.count(std::string(version)) != 0) {
    return utils::Fail("tool " + std::string(tool) + " version " + std::string(version) +
                       " is already registered");
  }
  executors.emplace(std::string(version), std::move(executor));
  return {};
}

const Registry& ToolsAvailables() {
  State& state = GlobalState();
  std::lock_guard<std::mutex> lock(state.mu);
  state.fixed = true;
  // The reference is used after the lock is released. This works because RegisterExecutor, the one
  // place that adds executors, refuses once fixed is set.
  return state.registry;
}

std::vector<std::string> GetToolNames() {
  std::vector<std::string> names;
  for (const auto& [name, info] : ToolsAvailables()) names.push_back(name);
  return names;
}

std::string GetVersionByToolName(const std::string& tool) {
  const Registry& registry = ToolsAvailables();
  auto it = registry.find(tool);
  if (it == registry.end()) return "";
  // A tool without an executor falls back to the version in kSupportedTools.
  if (!it->second.Executors.empty()) return it->second.Executors.begin()->first;
  const SupportedTool* supported = FindSupported(tool);
  return supported != nullptr ? std::string(supported->Version) : "";
}

const ToolExecutor* FindExecutor(const Registry& registry, const std::string& tool,
                                 const std::string& version) {
  auto it = registry.find(tool);
  if (it == registry.end()) return nullptr;
  auto ex = it->second.Executors.find(version);
  if (ex == it->second.Executors.end()) return nullptr;
  // The pointer is borrowed; the registry keeps ownership, so callers must not delete it.
  return ex->second.get();
}

const ToolExecutor* FindExecutor(const std::string& tool, const std::string& version) {
  return FindExecutor(ToolsAvailables(), tool, version);
}

}  // namespace imports
