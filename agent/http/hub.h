// The hub client: the four signed calls that the agent makes to the hub.
//
//   activation  POST GUrl + "/central/connections/<token>/activate"
//   settings    GET  GUrl + "/connections/<id>/agent/settings"
//   upload      POST HubUrl (when IsHubActive, else GUrl) +
//                    "/connections/<id>/agent/data-collect/inventory"
//   log report  POST GUrl + "/connections/<id>/agent/data-collect/logs"
//
// Each call makes one attempt; waiting and retrying is the caller's business. Identifiers are
// inserted into the paths as escaped path segments; a header value holding a line break is
// refused. Every request is signed with the signing secret ("X-Connection-Agent-Signature");
// a client without a secret refuses to call the hub. Error texts never hold the secret, a
// request body, the user information of an address or a settings value.
//
// The calls stay on the hub's host: the activation, the settings request and the log report
// follow a redirect only to the same host and port, or from http to https on that host (on
// the same port or on https's own); a redirect to another host, or from https to http, fails
// the call with an error naming the redirect's target host, and nothing of the request (no
// signature, agent id or tenant) goes there. The upload follows no redirect. Every answer is
// read under a bound (HubClientOptions::max_answer_bytes, 16 MiB): a larger one fails the
// call with an error naming the bound.
//
// Production code uses the free functions at the end, which call the hub with the build's
// secret; the run pipeline takes a `HubClientInterface` so that tests can hand in their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/http/types/connection_params.h"
#include "agent/http/types/types.h"
#include "base/json/json.h"
#include "base/error/error.h"
#include "base/utils/timefmt.h"
#include "agent/variables/variables.h"

namespace http {

// The activation's answer.
struct AddConnectionTool {
  std::string Name;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &AddConnectionTool::Name));
  }
};

struct AddConnectionData {
  std::string Name;  // the connection's name ("server")
  AddConnectionTool Tool;
  std::string TenantId;
  std::string ConnectionId;
  std::map<std::string, std::string> Settings;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("server", &AddConnectionData::Name),
                           json::Field("tool", &AddConnectionData::Tool),
                           json::Field("tenant_id", &AddConnectionData::TenantId),
                           json::Field("connection_id", &AddConnectionData::ConnectionId),
                           json::Field("settings", &AddConnectionData::Settings));
  }
};

struct AddConnectionResult {
  AddConnectionData Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("data", &AddConnectionResult::Data));
  }
};

struct AddConnectionResponse {
  AddConnectionResult Result;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("result", &AddConnectionResponse::Result));
  }
};

// The log report's body; members are written in this order.
struct SendLogsRequest {
  int Status = 0;
  std::string CurrentVersion;
  std::string StartedAt;
  std::string EndedAt;
  std::vector<types::SendLogsRequestMessage> Messages;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("status", &SendLogsRequest::Status),
                           json::Field("current_version", &SendLogsRequest::CurrentVersion),
                           json::Field("started_at", &SendLogsRequest::StartedAt),
                           json::Field("ended_at", &SendLogsRequest::EndedAt),
                           json::Field("messages", &SendLogsRequest::Messages));
  }
};

// What each call gives back.
struct AddConnectionOutcome {
  std::optional<AddConnectionResponse> Answer;
  int StatusCode = 0;
  utils::Error Err;
};

struct RetrieveConnectionParamsOutcome {
  RetrieveConnectionParamsResponse Answer;
  int StatusCode = 0;  // set only for 401 and 403
  utils::Error Err;
};

struct ImportDataOutcome {
  utils::Error Err;
  std::optional<int> StatusCode;  // none when no answer came
};

// The hub calls, as the run pipeline and the menu use them.
class HubClientInterface {
 public:
  virtual ~HubClientInterface() = default;
  virtual AddConnectionOutcome AddConnection(const std::string& connectionId,
                                             const std::string& agentId) = 0;
  virtual RetrieveConnectionParamsOutcome RetrieveConnectionParams(const std::string& connectionId,
                                                                   const std::string& agentId,
                                                                   const std::string& tenantId) = 0;
  virtual ImportDataOutcome ImportData(const types::FileInfo& fileinfo,
                                       const std::string& connectionId, const std::string& agentId,
                                       const std::string& tenantId, const std::string& startedAt,
                                       const std::string& endedAt) = 0;
  virtual utils::Status SendLogs(const std::string& connectionId, const std::string& agentId,
                                 const std::string& tenantId,
                                 const std::vector<variables::Log>& logMessages, int status) = 0;
};

// The bound on a hub answer's body unless the options set another: 16 MiB.
inline constexpr size_t kHubMaxAnswerBytes = size_t{16} << 20;

struct HubClientOptions {
  // The request-signing secret; empty: every call is refused.
  std::string secret;
  // PEM file of the certificates to trust; empty: the machine's trust store.
  std::string ca_file;
  // A stalled hub must not hang the agent: connecting is bounded, and a transfer that moves
  // no byte for `stall_window` is cut. A slow but moving upload is never cut.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::seconds stall_window{120};
  // The most bytes of an answer's body that are read; past it the call fails.
  size_t max_answer_bytes = kHubMaxAnswerBytes;
};

// The hub calls over HTTP. The addresses (GUrl, HubUrl, IsHubActive) and the window texts and
// version of the log report are read from the process-wide settings at each call.
class HubClient final : public HubClientInterface {
 public:
  explicit HubClient(HubClientOptions options) : options_(std::move(options)) {}

  AddConnectionOutcome AddConnection(const std::string& connectionId,
                                     const std::string& agentId) override;
  RetrieveConnectionParamsOutcome RetrieveConnectionParams(const std::string& connectionId,
                                                           const std::string& agentId,
                                                           const std::string& tenantId) override;
  ImportDataOutcome ImportData(const types::FileInfo& fileinfo, const std::string& connectionId,
                               const std::string& agentId, const std::string& tenantId,
                               const std::string& startedAt, const std::string& endedAt) override;
  utils::Status SendLogs(const std::string& connectionId, const std::string& agentId,
                         const std::string& tenantId,
                         const std::vector<variables::Log>& logMessages, int status) override;

 private:
  HubClientOptions options_;
};

// The hub client of this process: signs with variables::SigningSecret.
HubClientInterface& DefaultHubClient();

// The same calls through DefaultHubClient().
AddConnectionOutcome AddConnection(const std::string& connectionId, const std::string& agentId);
RetrieveConnectionParamsOutcome RetrieveConnectionParams(const std::string& connectionId,
                                                         const std::string& agentId,
                                                         const std::string& tenantId);
ImportDataOutcome ImportData(const types::FileInfo& fileinfo, const std::string& connectionId,
                             const std::string& agentId, const std::string& tenantId,
                             const std::string& startedAt, const std::string& endedAt);
utils::Status SendLogs(const std::string& connectionId, const std::string& agentId,
                       const std::string& tenantId, const std::vector<variables::Log>& logMessages,
                       int status);

// The two mappings from a hub answer's status to an error text (empty: no error by status).
//
// The activation's and the settings call's: the body's "message" for 400, 401, 403, 404 and
// 422; the 5xx text for 500 and above; empty otherwise. A body that is not JSON gives
// "Error unmarshalling response body: " and the reader's message as the text.
std::string ResponseErrorText(const std::string& body, int statusCode);
// The "message" of a JSON answer body (empty when absent), or the unmarshalling text.
std::string ResponseErrorFormat(const std::string& body);
// The upload's: like ResponseErrorText, but empty for 403 and the version text for 415; a
// body that is not JSON is an error of its own, not a text.
utils::Result<std::string> UploadResponseError(const std::string& body, int statusCode);

// Texts of the hub client.
inline constexpr std::string_view kWrongVersionText =
    "Wrong version, you must update to the latest version!";
inline constexpr std::string_view kServerErrorText =
    "An unexpected error occurred, please check server status or contact support.";
inline constexpr std::string_view kNoSecretText =
    "this build carries no request-signing secret: the hub cannot be called";

}  // namespace http
