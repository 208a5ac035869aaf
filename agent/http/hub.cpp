#include "agent/http/hub.h"

#include <utility>

#include "agent/http/payloads/payloads.h"
#include "base/httpclient/client.h"
#include "base/httpclient/encoding.h"
#include "agent/utils/records.h"

namespace http {
namespace {

// The "message" of an error answer.
struct MessageBody {
  std::string Message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("message", &MessageBody::Message));
  }
};

bool MessageStatus(int status) {
  return status == 400 || status == 401 || status == 403 || status == 404 || status == 422;
}

bool Success(int status) { return status >= 200 && status <= 299; }

httpclient::Client MakeClient(const HubClientOptions& o, bool follow_redirects = true) {
  httpclient::ClientOptions co;
  co.proxy = httpclient::ProxyMode::kFromEnvironment;
  co.timeout = std::chrono::milliseconds(0);
  co.connect_timeout = o.connect_timeout;
  co.low_speed_bytes = 1;
  co.low_speed_window = o.stall_window;
  co.ca_file = o.ca_file;
  co.follow_redirects = follow_redirects;
  // Signed requests never leave the hub's host.
  co.redirects = httpclient::RedirectPolicy::kSameHost;
  co.max_answer_bytes = o.max_answer_bytes;
  return httpclient::Client(co);
}

std::string ConnectionPath(const std::string& connectionId, std::string_view rest) {
  return "/connections/" + httpclient::EscapePathSegment(connectionId) + std::string(rest);
}

// The "message" of an error answer's JSON body: empty when absent.
utils::Result<std::string> MessageOf(const std::string& body) {
  auto decoded = json::Unmarshal<MessageBody>(body);
  if (!decoded) return utils::Fail(decoded.error());
  return utils::CutQuote(decoded->Message);
}

// The answer of the activation or the settings call, once its status has been mapped to an
// error text and that text was empty. Only a 2xx answer carries what the call asked for; any
// other is an error of `call` naming its status. The mapping has read the body of the message
// statuses, so their decoding sees no bytes. A body that does not decode gives the value-free
// form of the decoding error: settings answers carry credentials.
template <class T>
utils::Result<T> DecodeAnswer(const httpclient::Response& r, std::string_view call) {
  if (!MessageStatus(r.status) && !Success(r.status)) {
    return utils::Fail(std::string(call) + ": the hub answered with status " +
                       std::to_string(r.status));
  }
  auto decoded = json::Unmarshal<T>(MessageStatus(r.status) ? std::string() : r.body);
  if (!decoded) return utils::Fail(json::WithoutReadValues(decoded.error()));
  return std::move(*decoded);
}

}  // namespace

std::string ResponseErrorFormat(const std::string& body) {
  auto message = MessageOf(body);
  if (!message) return "Error unmarshalling response body: " + message.error().Text();
  return *message;
}

std::string ResponseErrorText(const std::string& body, int statusCode) {
  if (MessageStatus(statusCode)) return ResponseErrorFormat(body);
  if (statusCode >= 500) return std::string(kServerErrorText);
  return "";
}

utils::Result<std::string> UploadResponseError(const std::string& body, int statusCode) {
  if (statusCode == 403) return std::string();
  if (statusCode == 415) return std::string(kWrongVersionText);
  if (statusCode >= 500) return std::string(kServerErrorText);
  if (!MessageStatus(statusCode)) return std::string();
  return MessageOf(body);
}

AddConnectionOutcome HubClient::AddConnection(const std::string& connectionId,
                                              const std::string& agentId) {
  AddConnectionOutcome out;
  if (options_.secret.empty()) {
    out.Err = utils::Error(std::string(kNoSecretText));
    return out;
  }
  auto signature = payloads::AddConnectionSignature(agentId, options_.secret);
  if (!signature) {
    out.Err = signature.error();
    return out;
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = variables::GUrl + "/central/connections/" +
            httpclient::EscapePathSegment(connectionId) + "/activate";
  req.body = json::Marshal(payloads::AddConnectionPayload{agentId});
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"X-Connection-Agent-Signature", *signature}};
  auto resp = MakeClient(options_).Do(req);
  if (!resp) {
    out.Err = resp.error();
    return out;
  }
  if (std::string text = ResponseErrorText(resp->body, resp->status); !text.empty()) {
    out.StatusCode = resp->status;
    out.Err = utils::Error(text);
    return out;
  }
  auto decoded = DecodeAnswer<AddConnectionResponse>(*resp, "error activating connection");
  if (!decoded) {
    // The menu names a refusal by its status; a failed decoding comes without one.
    if (!MessageStatus(resp->status) && !Success(resp->status)) out.StatusCode = resp->status;
    out.Err = decoded.error();
    return out;
  }
  out.Answer = std::move(*decoded);
  return out;
}

RetrieveConnectionParamsOutcome HubClient::RetrieveConnectionParams(const std::string& connectionId,
                                                                    const std::string& agentId,
                                                                    const std::string& tenantId) {
  RetrieveConnectionParamsOutcome out;
  if (options_.secret.empty()) {
    out.Err = utils::Error(std::string(kNoSecretText));
    return out;
  }
  httpclient::Request req;
  req.method = "GET";
  req.url = variables::GUrl + ConnectionPath(connectionId, "/agent/settings");
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"X-Connection-Agent-Id", agentId},
                 {"X-Connection-Agent-Signature",
                  payloads::RetrieveConnectionParamsSignature(options_.secret)},
                 {"X-Tenant", tenantId}};
  auto resp = MakeClient(options_).Do(req);
  if (!resp) {
    out.Err = resp.error();
    return out;
  }
  if (std::string text = ResponseErrorText(resp->body, resp->status); !text.empty()) {
    out.Err = utils::Error(text);
    return out;
  }
  if (resp->status == 401 || resp->status == 403) {
    out.StatusCode = resp->status;
    out.Err = utils::Error("error retrieving connection params");
    return out;
  }
  auto decoded =
      DecodeAnswer<RetrieveConnectionParamsResponse>(*resp, "error retrieving connection params");
  if (!decoded) {
    out.Err = decoded.error();
    return out;
  }
  out.Answer = std::move(*decoded);
  return out;
}

ImportDataOutcome HubClient::ImportData(const types::FileInfo& fileinfo,
                                        const std::string& connectionId, const std::string& agentId,
                                        const std::string& tenantId, const std::string& startedAt,
                                        const std::string& endedAt) {
  ImportDataOutcome out;
  if (options_.secret.empty()) {
    out.Err = utils::Error(std::string(kNoSecretText));
    return out;
  }
  // Hashing reads the whole file first, so an unreadable file ends here, before sending.
  auto signature = payloads::ImportDataSignature(fileinfo.Dir, startedAt, endedAt, options_.secret);
  if (!signature) {
    out.Err = signature.error();
    return out;
  }
  httpclient::Request req;
  req.method = "POST";
  const std::string& base = variables::IsHubActive ? variables::HubUrl : variables::GUrl;
  req.url = base + ConnectionPath(connectionId, "/agent/data-collect/inventory");
  req.headers = {{"Accept", "application/json"},
                 {"X-Connection-Agent-Id", agentId},
                 {"X-Connection-Agent-Signature", *signature},
                 {"X-Tenant", tenantId}};
  // The file is streamed from disk while the request is sent, never held in memory whole.
  req.multipart = {
      httpclient::MultipartPart::Field("started_at", startedAt),
      httpclient::MultipartPart::Field("ended_at", endedAt),
      httpclient::MultipartPart::File(fileinfo.Name, fileinfo.Dir, {}, "application/octet-stream")};
  // A redirect would turn the upload into a GET without the file; its answer is final here.
  auto resp = MakeClient(options_, /*follow_redirects=*/false).Do(req);
  if (!resp) {
    out.Err = resp.error();
    return out;
  }
  out.StatusCode = resp->status;
  auto mapped = UploadResponseError(resp->body, resp->status);
  if (!mapped) {
    out.Err = mapped.error();
  } else if (!mapped->empty()) {
    out.Err = utils::Error(*mapped);
  }
  return out;
}

utils::Status HubClient::SendLogs(const std::string& connectionId, const std::string& agentId,
                                  const std::string& tenantId,
                                  const std::vector<variables::Log>& logMessages, int status) {
  if (options_.secret.empty()) return utils::Fail(std::string(kNoSecretText));
  SendLogsRequest report;
  report.Messages.reserve(logMessages.size());
  for (const auto& log : logMessages) {
    if (status == utils::STATUS_SUCCESS &&
        (log.Severity == utils::BACKEND_LOG_WARNING || log.Severity == utils::BACKEND_LOG_ERROR)) {
      status = utils::STATUS_ERROR;
    }
    report.Messages.push_back(
        types::SendLogsRequestMessage{log.Date, log.Severity,
                                      utils::CutMessage(log.Message, utils::MAX_LOG_MESSAGE_LENGTH,
                                                        utils::MAX_LOG_MESSAGE_LENGTH - 4)});
  }
  report.Status = status;
  report.CurrentVersion = variables::CURRENT_VERSION;
  report.StartedAt = variables::StartTimeExecution;
  report.EndedAt = variables::EndTimeExecution;

  auto signature = payloads::SendLogsSignature(status, report.CurrentVersion, report.StartedAt,
                                               report.EndedAt, options_.secret);
  if (!signature) return utils::Fail(signature.error());
  httpclient::Request req;
  req.method = "POST";
  req.url = variables::GUrl + ConnectionPath(connectionId, "/agent/data-collect/logs");
  req.body = json::Marshal(report);
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"X-Connection-Agent-Id", agentId},
                 {"X-Connection-Agent-Signature", *signature},
                 {"X-Tenant", tenantId}};
  auto resp = MakeClient(options_).Do(req);
  if (!resp) return utils::Fail(resp.error());
  if (resp->status != 201) {
    return utils::Fail("error sending logs: " + utils::CutQuote(resp->body));
  }
  return {};
}

HubClientInterface& DefaultHubClient() {
  // The secret is read when first needed: start-up sets it before any hub call.
  static HubClient client(HubClientOptions{.secret = variables::SigningSecret});
  return client;
}

AddConnectionOutcome AddConnection(const std::string& connectionId, const std::string& agentId) {
  return DefaultHubClient().AddConnection(connectionId, agentId);
}

RetrieveConnectionParamsOutcome RetrieveConnectionParams(const std::string& connectionId,
                                                         const std::string& agentId,
                                                         const std::string& tenantId) {
  return DefaultHubClient().RetrieveConnectionParams(connectionId, agentId, tenantId);
}

ImportDataOutcome ImportData(const types::FileInfo& fileinfo, const std::string& connectionId,
                             const std::string& agentId, const std::string& tenantId,
                             const std::string& startedAt, const std::string& endedAt) {
  return DefaultHubClient().ImportData(fileinfo, connectionId, agentId, tenantId, startedAt,
                                       endedAt);
}

utils::Status SendLogs(const std::string& connectionId, const std::string& agentId,
                       const std::string& tenantId, const std::vector<variables::Log>& logMessages,
                       int status) {
  return DefaultHubClient().SendLogs(connectionId, agentId, tenantId, logMessages, status);
}

}  // namespace http
