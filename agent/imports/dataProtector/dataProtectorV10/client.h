// The client of a Data Protector server's web services on port 7116: the OpenID Connect token
// service, the sessions and session messages services, the scheduler's backup specs
// and object operations, and the command bridge that runs the product's command-line tools on
// the server.
//
//   DataProtectorClient client(Config{.Hostname = "cm01.example", .Username = u, .Password = p});
//   auto sessions = client.getSessions("2024-05-01T13:00:00Z", "2024-05-02T12:50:00Z", {"BACKUP"});
//   auto objects = client.GetSessionObjects(sessions->front().Name);
//
// One client serves one run, on the run's task. Every request logs in first when the token is
// due, sends "Authorization: Bearer <token>", and is tried up to eight times while no answer
// comes (waits 0.5, 1, 2, 4, 8, 16, 32 and 60 s, the last one included); a 401 leads to one new
// login per run. Waits go through the process-wide sleeper, "now" comes from the process-wide
// clock, and the server certificate is verified against the trust store (or the CA file of
// http::DefaultClientSettings(), which tests point at their CA). No redirect is followed. The
// password and the token never reach an error, a log line or debug data; the token is a secret
// of the run (kit::TokenSource), so an answer that echoes a request shows "[redacted]" in its
// place.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/imports/dataProtector/dataProtectorV10/types.h"
#include "agent/imports/kit/attempts.h"
#include "agent/imports/kit/pager.h"
#include "agent/imports/kit/token_source.h"
#include "base/error/error.h"
#include "base/httpclient/client.h"
#include "base/httpclient/encoding.h"
#include "base/json/json.h"

namespace dataProtectorV10 {

// The port of the product's web services.
inline constexpr int kServicePort = 7116;
// The page size of the paged reads.
inline constexpr int64_t maxPerPage = 50;

// The connection's settings "hostname", "username" and "password".
struct Config {
  std::string Hostname;
  std::string Username;
  std::string Password;  // a secret: never in an error, a log line or debug data
};

// Where the client connects; production keeps the defaults, tests point `port` at their
// stand-in.
struct ClientOptions {
  int port = kServicePort;
  // The most pages one paged read may take before it fails.
  int max_pages = kit::kMaxPages;
};

// One request as the sender sends it. `URL` is the whole address; its query is replaced by
// `QueryParams`. `Body` is sent as a JSON object, or as a form when `Headers` holds exactly
// "Content-Type": "application/x-www-form-urlencoded".
struct RequestConfig {
  std::string Method;
  std::string URL;
  std::optional<httpclient::Values> QueryParams;
  std::optional<std::map<std::string, json::Value>> Body;
  std::map<std::string, std::string> Headers;
};

// Sends one request once, on a new client: direct connection, 60 s for the whole exchange,
// the server certificate verified, no redirect followed. An answer of any status is returned;
// failures are "error while creating url: %v", "error while creating body: %v",
// "error while creating request: %v" and "error while sending request: %v" (the last one keeps
// the transport error as its cause, for httpclient::KindOf).
class DataProtectorHttpClient {
 public:
  explicit DataProtectorHttpClient(RequestConfig config) : requestConfig(std::move(config)) {}
  utils::Result<httpclient::Response> Send() const;

  RequestConfig requestConfig;
};

// The waits after failed attempts of a request: 0.5, 1, 2, 4, 8, 16, 32 and 60 s, the last one
// kept after the eighth attempt (123.5 s in all).
const kit::Schedule& requestBackoffSchedule();

// The reads through which the processors see sessions.
class Client {
 public:
  virtual ~Client() = default;
  // A session by its name; a session the product does not know (404) is an empty Session.
  virtual utils::Result<Session> GetSession(const std::string& name) = 0;
  // The session's objects, page by page; a 404 ends the reading with the objects read so far.
  virtual utils::Result<std::vector<SessionObject>> GetSessionObjects(const std::string& name) = 0;
  // The session's messages, of `level` only when one is given; 404 gives none.
  virtual utils::Result<std::vector<SessionMessage>> GetSessionMessages(
      const std::string& name, const std::optional<std::string>& level) = 0;
  // The lines of the session's detailed object listing, from the command bridge. No lines when
  // the bridge gives no output in time, and when the name may not be sent (a warning is
  // recorded then).
  virtual utils::Result<std::vector<std::string>> GetSessionObjectsFromCommand(
      const std::string& name) = 0;
};

// The scheduler's policies.
struct Policies {
  std::vector<BackupSpec> BackupSpecs;
  std::vector<ObjectOperation> ObjectOperations;
};

class DataProtectorClient final : public Client {
 public:
  explicit DataProtectorClient(Config config, ClientOptions options = {});
  DataProtectorClient(const DataProtectorClient&) = delete;
  DataProtectorClient& operator=(const DataProtectorClient&) = delete;

  utils::Result<Session> GetSession(const std::string& name) override { return getSession(name); }
  utils::Result<std::vector<SessionObject>> GetSessionObjects(const std::string& name) override {
    return getSessionObjects(name);
  }
  utils::Result<std::vector<SessionMessage>> GetSessionMessages(
      const std::string& name, const std::optional<std::string>& level) override {
    return getSessionMessages(name, level);
  }
  utils::Result<std::vector<std::string>> GetSessionObjectsFromCommand(
      const std::string& name) override;

  // Empties the command bridge's workspace.
  utils::Status cleanWorkspace();
  // The backup specs, then the object operations; the first failure is returned.
  utils::Result<Policies> GetPolicies();
  // The sessions of the types that ran between `start` and `end` (UTC "2006-01-02T15:04:05Z").
  utils::Result<std::vector<Session>> getSessions(const std::string& start, const std::string& end,
                                                  const std::vector<std::string>& typeNames);

  // One authorised request to `config.URL` (a whole address); 200 and 201 give the body, any
  // other status "request error: %s\n Status: %v\n URL: %s", a kit::StatusError.
  utils::Result<std::string> request(RequestConfig config);

  // "https://<hostname>:<port><path>".
  std::string resolveURL(const std::string& path) const;

 private:
  utils::Result<kit::Token> generateAccessToken();
  utils::Result<Session> getSession(const std::string& name);
  utils::Result<std::vector<SessionObject>> getSessionObjects(const std::string& name);
  utils::Result<std::vector<SessionMessage>> getSessionMessages(
      const std::string& name, const std::optional<std::string>& level);
  utils::Result<std::vector<std::string>> runCommand(const std::string& command,
                                                     const std::string& options);
  utils::Result<std::vector<std::string>> getCommandOutput(const std::string& runId);

  Config config_;
  ClientOptions options_;
  kit::TokenSource accessToken_;
  // A refused token has led to a new login in this run; never set back.
  bool retried_ = false;
};

}  // namespace dataProtectorV10
