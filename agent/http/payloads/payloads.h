// Signatures of the hub calls.
//
// Every hub request carries "X-Connection-Agent-Signature": the lowercase hex HMAC-SHA256,
// keyed with the signing secret's bytes, of the compact JSON of a small payload record that
// repeats the request's essential values (the settings request signs the empty payload).
// The secret is always passed in; nothing here keeps, logs or returns it.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/json/json.h"
#include "base/error/error.h"

namespace payloads {

// The activation's payload.
struct AddConnectionPayload {
  std::string AgentId;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("agent_id", &AddConnectionPayload::AgentId));
  }
};

// The upload's payload: the export file's hash and the run's window (the end before the start).
struct ImportDataPayload {
  std::string Data;
  std::string EndedAt;
  std::string StartedAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("data", &ImportDataPayload::Data),
                           json::Field("ended_at", &ImportDataPayload::EndedAt),
                           json::Field("started_at", &ImportDataPayload::StartedAt));
  }
};

// The log report's payload.
struct SendLogsPayload {
  std::string CurrentVersion;
  std::string EndedAt;
  std::string StartedAt;
  int Status = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("current_version", &SendLogsPayload::CurrentVersion),
                           json::Field("ended_at", &SendLogsPayload::EndedAt),
                           json::Field("started_at", &SendLogsPayload::StartedAt),
                           json::Field("status", &SendLogsPayload::Status));
  }
};

// HMAC-SHA256 of `payload` keyed with `secret`, as 64 lowercase hex digits.
std::string Signature(std::string_view payload, std::string_view secret);

utils::Result<std::string> AddConnectionSignature(const std::string& agentId,
                                                  std::string_view secret);

// The signature of the empty payload: the same for every call of one build.
std::string RetrieveConnectionParamsSignature(std::string_view secret);

// `filePath` is the export file (the upload's file path); its hash goes into the payload.
// Fails with the texts of Hash256FromFilePath, and then no signature is made.
utils::Result<std::string> ImportDataSignature(const std::string& filePath,
                                               const std::string& startedAt,
                                               const std::string& endedAt, std::string_view secret);

utils::Result<std::string> SendLogsSignature(int Status, const std::string& CurrentVersion,
                                             const std::string& StartedAt,
                                             const std::string& EndedAt, std::string_view secret);

// SHA-256 of the file's bytes as 64 lowercase hex digits, read in a stream.
// Errors: "Error opening file: %v", "Error copying file: %v".
utils::Result<std::string> Hash256FromFilePath(const std::string& filePath);

}  // namespace payloads
