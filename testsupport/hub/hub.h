// A stand-in for the hub, for tests and the demonstration: an HTTP server on 127.0.0.1 that
// serves the four calls of the agent, checks every request's signature with its own HMAC,
// opens uploaded export files with its own decryption, records everything, and answers from
// a script (or with sensible defaults).
//
//   auto hub = hub::StandInHub::Start("throw-away secret");
//   (*hub)->SetSettings({{"host", "db.local"}}, "2024-05-01T10:00:00-03:00");
//   (*hub)->Script(hub::Call::kUpload, httpfake::Answer::Status(404));  // next upload only
//   variables::GUrl = (*hub)->Url();
//   ...
//   for (const auto& r : (*hub)->Requests()) r.signature_ok, r.export_file, r.report ...
//
// It shares no code with the agent's signing, JSON writer or encryption: it computes what the
// agent must have sent from the secret with OpenSSL and SQLite directly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/error.h"
#include "testsupport/httpfake/server.h"

namespace hub {

enum class Call { kActivation, kSettings, kUpload, kLogs };
const char* CallName(Call call);

// One table of an export file: each row maps column names to the decrypted plain texts
// (the "id" column as its number).
using Rows = std::vector<std::map<std::string, std::string>>;

struct ExportFile {
  std::string file_name;  // as sent in the multipart part
  Rows job_sessions;
  Rows policies;
  Rows restore_evidences;
};

struct HubRequest {
  Call call = Call::kSettings;
  std::string connection_id;  // the path's identifier, decoded
  bool signature_ok = false;
  std::string expected_signature;
  httpfake::RecordedRequest raw;
  int answered_status = 0;
  // Upload: the fields and the opened export file (or why it could not be opened).
  std::string started_at, ended_at;
  std::optional<ExportFile> export_file;
  std::string export_error;
  // Log report and activation: the parsed JSON body.
  nlohmann::json body;
};

class StandInHub {
 public:
  // Starts listening on a free port of 127.0.0.1.
  static utils::Result<std::unique_ptr<StandInHub>> Start(std::string secret,
                                                          httpfake::ServerOptions options = {});
  ~StandInHub();

  // "http://127.0.0.1:<port>".
  std::string Url() const { return server_->Url(); }

  // The settings answer's "settings" and "last_collect_date" (empty: the key is left out).
  void SetSettings(std::map<std::string, std::string> settings, std::string last_collect_date);
  // The activation's answer data.
  void SetActivation(nlohmann::json data);
  // The next request of that call gets this answer instead of the default; several queue up.
  void Script(Call call, httpfake::Answer answer);
  // Called after each request was answered (on the connection's thread).
  void OnRequest(std::function<void(const HubRequest&)> observer);

  std::vector<HubRequest> Requests() const;
  std::vector<HubRequest> RequestsOf(Call call) const;

  // Cells: Base64 of nonce (12), tag (16) and AES-256-GCM ciphertext under SHA-256(secret).
  // Gives nullopt when the cell does not open.
  std::optional<std::string> DecryptCell(const std::string& cell) const;
  // The signature the agent must send for these payload bytes.
  std::string Sign(const std::string& payload) const;

 private:
  StandInHub() = default;
  httpfake::Answer Handle(Call call, const httpfake::RecordedRequest& request,
                          const std::string& id);
  void ReadExport(const std::string& data, HubRequest& out) const;

  std::string secret_;
  std::unique_ptr<httpfake::Server> server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> settings_;
  std::string last_collect_date_;
  nlohmann::json activation_;
  std::map<Call, std::vector<httpfake::Answer>> scripts_;
  std::vector<HubRequest> requests_;
  std::function<void(const HubRequest&)> observer_;
};

// Compact JSON text of a string with the escapes the agent's signatures are made over.
std::string QuoteJson(const std::string& text);

}  // namespace hub
