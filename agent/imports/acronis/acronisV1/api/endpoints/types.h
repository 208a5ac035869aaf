// The answers of the Acronis Cyber Protect Cloud API that the importer reads: protection
// policies with the resources they are applied to, resources, tasks and task activities.
// Keys are matched as the JSON layer does (exact first, then without regard to case); every
// field that the API may leave out reads as empty, zero or absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace acronisV1::endpoints {

// One element of a policy's "policy" list, and the "policy" of a task.
struct PolicyInfo {
  std::string Id;
  std::string Type;
  std::string Name;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &PolicyInfo::Id),
                           json::Field("type", &PolicyInfo::Type),
                           json::Field("name", &PolicyInfo::Name));
  }
};

// The resources a policy is applied to: their ids.
struct AppliedContext {
  std::vector<std::string> Items;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("items", &AppliedContext::Items));
  }
};

struct PolicyItem {
  std::vector<PolicyInfo> Policy;
  std::optional<AppliedContext> Context;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("policy", &PolicyItem::Policy),
                           json::Field("context", &PolicyItem::Context));
  }
};

struct PolicyResponse {
  std::vector<PolicyItem> Items;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("items", &PolicyResponse::Items));
  }
};

struct ResourceResponse {
  std::string Id;
  std::string Name;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &ResourceResponse::Id),
                           json::Field("name", &ResourceResponse::Name));
  }
};

// The body of a refused resource lookup.
struct ResourceErrorResponse {
  std::string Domain;
  std::string Code;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("domain", &ResourceErrorResponse::Domain),
                           json::Field("code", &ResourceErrorResponse::Code));
  }
};

struct DebugInfo {
  std::string Msg;

  static constexpr auto JsonFields() { return std::make_tuple(json::Field("msg", &DebugInfo::Msg)); }
};

// An error of a task's result, or a warning of an activity's result.
struct ResultIssue {
  std::string Code;
  DebugInfo Debug;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &ResultIssue::Code),
                           json::Field("debug", &ResultIssue::Debug));
  }
};

struct TaskResult {
  std::string Code;
  std::optional<ResultIssue> Error;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &TaskResult::Code),
                           json::Field("error", &TaskResult::Error));
  }
};

struct TaskResource {
  std::string Id;
  std::string Name;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &TaskResource::Id),
                           json::Field("name", &TaskResource::Name));
  }
};

struct TaskProgress {
  std::optional<int64_t> BytesSaved;
  std::optional<int64_t> BytesProcessed;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("bytesSaved", &TaskProgress::BytesSaved),
                           json::Field("bytesProcessed", &TaskProgress::BytesProcessed));
  }
};

struct TaskPersistent {
  bool IsReplicationPlan = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("IsReplicationPlan", &TaskPersistent::IsReplicationPlan));
  }
};

struct TaskContext {
  TaskPersistent Persistent;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Persistent", &TaskContext::Persistent));
  }
};

struct Task {
  int64_t Id = 0;
  std::string EnqueuedAt;
  std::string CompletedAt;
  TaskResult Result;
  PolicyInfo Policy;
  TaskResource Resource;
  TaskProgress Progress;
  TaskContext Context;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &Task::Id), json::Field("enqueuedAt", &Task::EnqueuedAt),
        json::Field("completedAt", &Task::CompletedAt), json::Field("result", &Task::Result),
        json::Field("policy", &Task::Policy), json::Field("resource", &Task::Resource),
        json::Field("progress", &Task::Progress), json::Field("context", &Task::Context));
  }
};

struct TaskResponse {
  std::vector<Task> Items;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("items", &TaskResponse::Items));
  }
};

struct ActivityResult {
  std::string Code;
  std::vector<ResultIssue> Warnings;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &ActivityResult::Code),
                           json::Field("warnings", &ActivityResult::Warnings));
  }
};

struct Activity {
  int64_t Id = 0;
  std::string CreatedAt;
  ActivityResult Result;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Activity::Id),
                           json::Field("createdAt", &Activity::CreatedAt),
                           json::Field("result", &Activity::Result));
  }
};

struct ActivityResponse {
  std::vector<Activity> Items;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("items", &ActivityResponse::Items));
  }
};

}  // namespace acronisV1::endpoints
