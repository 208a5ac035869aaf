#include "testsupport/hub/hub.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <cstring>
#include <regex>
#include <utility>

namespace hub {
namespace {

std::string Hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

std::optional<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

const std::regex& PathPattern(Call call) {
  static const std::regex activation("^/central/connections/([^/]*)/activate$");
  static const std::regex settings("^/connections/([^/]*)/agent/settings$");
  static const std::regex upload("^/connections/([^/]*)/agent/data-collect/inventory$");
  static const std::regex logs("^/connections/([^/]*)/agent/data-collect/logs$");
  switch (call) {
    case Call::kActivation:
      return activation;
    case Call::kSettings:
      return settings;
    case Call::kUpload:
      return upload;
    case Call::kLogs:
      return logs;
  }
  return settings;
}

httpfake::Answer JsonAnswer(int status, const nlohmann::json& body) {
  httpfake::Answer a = httpfake::Answer::Status(status, body.dump());
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

}  // namespace

const char* CallName(Call call) {
  switch (call) {
    case Call::kActivation:
      return "activation";
    case Call::kSettings:
      return "settings";
    case Call::kUpload:
      return "upload";
    case Call::kLogs:
      return "log report";
  }
  return "?";
}

std::string QuoteJson(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else {
      std::string seq = s.substr(i, n);
      if (seq == "\xE2\x80\xA8") {
        out += "\\u2028";
      } else if (seq == "\xE2\x80\xA9") {
        out += "\\u2029";
      } else {
        out += seq;
      }
    }
    i += n;
  }
  return out + "\"";
}

utils::Result<std::unique_ptr<StandInHub>> StandInHub::Start(std::string secret,
                                                             httpfake::ServerOptions options) {
  auto server = httpfake::Server::Start(std::move(options));
  if (!server) return utils::Fail(server.error());
  std::unique_ptr<StandInHub> hub(new StandInHub());
  hub->secret_ = std::move(secret);
  hub->server_ = std::move(*server);
  hub->activation_ = {{"server", "stand-in server"},
                      {"tool", {{"name", "Veeam Backup"}}},
                      {"tenant_id", "tenant-1"},
                      {"connection_id", "connection-1"},
                      {"settings", nlohmann::json::object()}};
  StandInHub* self = hub.get();
  const std::pair<Call, const char*> routes[] = {{Call::kActivation, "POST"},
                                                 {Call::kSettings, "GET"},
                                                 {Call::kUpload, "POST"},
                                                 {Call::kLogs, "POST"}};
  for (const auto& [call, method] : routes) {
    const Call c = call;
    std::string pattern;
    switch (c) {
      case Call::kActivation:
        pattern = "/central/connections/[^/]*/activate";
        break;
      case Call::kSettings:
        pattern = "/connections/[^/]*/agent/settings";
        break;
      case Call::kUpload:
        pattern = "/connections/[^/]*/agent/data-collect/inventory";
        break;
      case Call::kLogs:
        pattern = "/connections/[^/]*/agent/data-collect/logs";
        break;
    }
    hub->server_->On(method, pattern, [self, c](const httpfake::RecordedRequest& r) {
      std::smatch m;
      std::string id;
      if (std::regex_match(r.path, m, PathPattern(c))) id = httpfake::PercentDecode(m[1].str());
      return self->Handle(c, r, id);
    });
  }
  return hub;
}

StandInHub::~StandInHub() {
  if (server_) server_->Stop();
}

void StandInHub::SetSettings(std::map<std::string, std::string> settings,
                             std::string last_collect_date) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_ = std::move(settings);
  last_collect_date_ = std::move(last_collect_date);
}

void StandInHub::SetActivation(nlohmann::json data) {
  std::lock_guard<std::mutex> lock(mu_);
  activation_ = std::move(data);
}

void StandInHub::Script(Call call, httpfake::Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[call].push_back(std::move(answer));
}

void StandInHub::OnRequest(std::function<void(const HubRequest&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

std::vector<HubRequest> StandInHub::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<HubRequest> StandInHub::RequestsOf(Call call) const {
  std::vector<HubRequest> out;
  for (auto& r : Requests()) {
    if (r.call == call) out.push_back(std::move(r));
  }
  return out;
}

std::string StandInHub::Sign(const std::string& payload) const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), md, &len);
  return Hex(md, len);
}

std::optional<std::string> StandInHub::DecryptCell(const std::string& cell) const {
  auto raw = Base64Decode(cell);
  if (!raw || raw->size() < 28) return std::nullopt;
  unsigned char key[32];
  unsigned int key_len = 0;
  EVP_Digest(secret_.data(), secret_.size(), key, &key_len, EVP_sha256(), nullptr);
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  std::string plain(raw->size() - 28, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, bytes) == 1;
  if (ok && !plain.empty()) {
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, bytes + 28,
                           static_cast<int>(plain.size())) == 1;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                 const_cast<unsigned char*>(bytes + 12)) == 1;
  int fin = 0;
  unsigned char tail[16];
  ok = ok && EVP_DecryptFinal_ex(ctx, tail, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

void StandInHub::ReadExport(const std::string& data, HubRequest& out) const {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out.export_error = "cannot open an in-memory database";
    sqlite3_close(db);
    return;
  }
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(data.size()));
  if (copy == nullptr && !data.empty()) {
    out.export_error = "out of memory";
    sqlite3_close(db);
    return;
  }
  if (!data.empty()) std::memcpy(copy, data.data(), data.size());
  int rc = sqlite3_deserialize(db, "main", copy, static_cast<sqlite3_int64>(data.size()),
                               static_cast<sqlite3_int64>(data.size()),
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  if (rc != SQLITE_OK) {
    out.export_error = "not an SQLite file";
    sqlite3_close(db);
    return;
  }
  ExportFile file;
  std::string error;
  auto read_table = [&](const char* table, Rows& rows) {
    std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY id";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      if (error.empty()) error = std::string(table) + ": " + sqlite3_errmsg(db);
      return;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::map<std::string, std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        std::string column = sqlite3_column_name(stmt, i);
        const auto* text = sqlite3_column_text(stmt, i);
        std::string value = text ? reinterpret_cast<const char*>(text) : "";
        if (column == "id") {
          row[column] = value;
          continue;
        }
        if (sqlite3_column_type(stmt, i) != SQLITE_TEXT) {
          if (error.empty()) error = std::string(table) + "." + column + " is not a text cell";
          continue;
        }
        auto plain = DecryptCell(value);
        if (!plain) {
          if (error.empty()) error = std::string(table) + "." + column + " does not decrypt";
          continue;
        }
        row[column] = *plain;
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
  };
  read_table("job_sessions", file.job_sessions);
  read_table("policies", file.policies);
  read_table("restore_evidences", file.restore_evidences);
  sqlite3_close(db);
  if (!error.empty()) {
    out.export_error = error;
    return;
  }
  out.export_file = std::move(file);
}

httpfake::Answer StandInHub::Handle(Call call, const httpfake::RecordedRequest& request,
                                    const std::string& id) {
  HubRequest rec;
  rec.call = call;
  rec.connection_id = id;
  rec.raw = request;

  // What the agent must have signed, rebuilt from what it sent.
  std::string payload;
  switch (call) {
    case Call::kSettings:
      break;
    case Call::kActivation: {
      rec.body = nlohmann::json::parse(request.body, nullptr, false);
      std::string agent_id;
      if (rec.body.is_object() && rec.body.contains("agent_id") &&
          rec.body["agent_id"].is_string()) {
        agent_id = rec.body["agent_id"].get<std::string>();
      }
      payload = "{\"agent_id\":" + QuoteJson(agent_id) + "}";
      break;
    }
    case Call::kUpload: {
      const httpfake::Part* started = request.FindPart("started_at");
      const httpfake::Part* ended = request.FindPart("ended_at");
      const httpfake::Part* data = request.FindPart("data");
      if (started) rec.started_at = started->data;
      if (ended) rec.ended_at = ended->data;
      std::string hash = data ? Sha256Hex(data->data) : "";
      payload = "{\"data\":" + QuoteJson(hash) + ",\"ended_at\":" + QuoteJson(rec.ended_at) +
                ",\"started_at\":" + QuoteJson(rec.started_at) + "}";
      if (data) {
        ReadExport(data->data, rec);
      } else {
        rec.export_error = "no file part named \"data\"";
      }
      if (data && data->filename) {
        if (rec.export_file) rec.export_file->file_name = *data->filename;
      }
      break;
    }
    case Call::kLogs: {
      rec.body = nlohmann::json::parse(request.body, nullptr, false);
      auto text = [&](const char* key) {
        if (rec.body.is_object() && rec.body.contains(key) && rec.body[key].is_string()) {
          return rec.body[key].get<std::string>();
        }
        return std::string();
      };
      long long status = 0;
      if (rec.body.is_object() && rec.body.contains("status") &&
          rec.body["status"].is_number_integer()) {
        status = rec.body["status"].get<long long>();
      }
      payload = "{\"current_version\":" + QuoteJson(text("current_version")) +
                ",\"ended_at\":" + QuoteJson(text("ended_at")) +
                ",\"started_at\":" + QuoteJson(text("started_at")) +
                ",\"status\":" + std::to_string(status) + "}";
      break;
    }
  }
  rec.expected_signature = Sign(payload);
  rec.signature_ok =
      request.Header("X-Connection-Agent-Signature").value_or("") == rec.expected_signature;

  httpfake::Answer answer;
  std::function<void(const HubRequest&)> observer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& queue = scripts_[call];
    if (!rec.signature_ok) {
      answer = JsonAnswer(401, {{"message", "invalid signature"}});
    } else if (!queue.empty()) {
      answer = std::move(queue.front());
      queue.erase(queue.begin());
    } else {
      switch (call) {
        case Call::kActivation:
          answer = JsonAnswer(201, {{"result", {{"data", activation_}}}});
          break;
        case Call::kSettings: {
          nlohmann::json result = {{"settings", settings_}};
          if (!last_collect_date_.empty()) result["last_collect_date"] = last_collect_date_;
          answer = JsonAnswer(200, {{"result", result}});
          break;
        }
        case Call::kUpload:
          answer = JsonAnswer(201, {{"message", "received"}});
          break;
        case Call::kLogs:
          answer = JsonAnswer(201, {{"message", "received"}});
          break;
      }
    }
    rec.answered_status = answer.drop ? 0 : answer.status;
    requests_.push_back(rec);
    observer = observer_;
  }
  if (observer) observer(rec);
  return answer;
}

}  // namespace hub
