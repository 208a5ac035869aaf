// The command client of IBM Storage Protect: administrative SELECT commands sent to the
// Operations Center's command endpoint, one HTTP POST each, and their JSON replies read into
// rows.
//
//   auto client = GetClient(Config{.ApiUrl = url, .Username = user, .Password = password});
//   auto rows = client->GetJobSessions("2024-05-01 10:00:00", "2024-05-02 08:50:00");
//
// Every command goes out on a connection of its own (direct, certificates always verified, one
// limit of 600 s for the whole exchange and no shorter one: the server may compute a SELECT for
// minutes before its first byte) and is never repeated. The password travels only in the
// Authorization header: no error, log line or debug value holds it, and the header's value is
// a secret of the run (utils::AddBasicSecret), so a server that echoes the request shows
// "[redacted]" wherever its answer is quoted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/imports/IBMStorageProtect/IBMStorageProtectV8122/types.h"
#include "agent/imports/kit/own_client.h"
#include "base/error/error.h"

namespace IBMStorageProtectV8122 {

// The importer's settings, from the hub's settings map ("api_url", "username", "password").
struct Config {
  // The Operations Center's address; "/oc/api/cli/issueCommand" is joined to it as it stands.
  std::string ApiUrl;
  std::string Username;
  std::string Password;  // a secret: only ever in the Authorization header
};

// The path of every command under "<api_url>/oc/api".
inline constexpr std::string_view kCommandPath = "/cli/issueCommand";

// What the session processor needs of a client; tests hand it a recording fake.
class Client {
 public:
  virtual ~Client() = default;

  // The policy command's rows.
  virtual utils::Result<std::vector<policyItem>> GetPolicies() = 0;
  // The summary command's rows followed by the events command's, for the window (texts
  // "YYYY-MM-DD hh:mm:ss"). Both commands are sent before either reply is read.
  virtual utils::Result<std::vector<jobSessionItem>> GetJobSessions(const std::string& start,
                                                                    const std::string& end) = 0;
  // The restore command's rows for the window.
  virtual utils::Result<std::vector<restoreItem>> GetRestores(const std::string& start,
                                                              const std::string& end) = 0;
  // The retention of a session's objects stored between `start` and `end` (Unix seconds; the
  // end is limited to an hour after the start). Empty texts when the server has no row. Its
  // errors come back as they are, not located, so that the caller can look at their status
  // (kit::StatusOf).
  virtual utils::Result<JobSessionRetention> GetJobSessionRetention(
      int64_t start, int64_t end, const std::string& nodeName, const std::string& sessionType) = 0;
  // The warning, error, severe and diagnostic activity-log rows of one session. No command, and
  // no rows, when the node name, the schedule name and the session list are all empty.
  virtual utils::Result<std::vector<JobSessionLog>> GetJobSessionLogs(
      int64_t start, int64_t end, const std::string& nodeName, const std::string& scheduleName,
      const std::string& sessionList, const std::string& sessionType) = 0;
};

class IBMStorageProtectClient final : public Client {
 public:
  // `options` serve tests (a shorter limit, another CA file); production keeps the defaults.
  explicit IBMStorageProtectClient(Config config, kit::OwnClientOptions options = DefaultOptions());

  utils::Result<std::vector<policyItem>> GetPolicies() override;
  utils::Result<std::vector<jobSessionItem>> GetJobSessions(const std::string& start,
                                                            const std::string& end) override;
  utils::Result<std::vector<restoreItem>> GetRestores(const std::string& start,
                                                      const std::string& end) override;
  utils::Result<JobSessionRetention> GetJobSessionRetention(
      int64_t start, int64_t end, const std::string& nodeName,
      const std::string& sessionType) override;
  utils::Result<std::vector<JobSessionLog>> GetJobSessionLogs(
      int64_t start, int64_t end, const std::string& nodeName, const std::string& scheduleName,
      const std::string& sessionList, const std::string& sessionType) override;

  // Sends one command: POST "<api_url>/oc/api<path>" with `body`. 200 and 201 give the reply
  // body; any other status the error "status: <code> <reason>. path: <path>. response body:
  // <body>. request body: <command>" (the body cut by utils::CutQuote), which carries the
  // status for kit::StatusOf. A transport failure, the time limit or an answer past the bound
  // gives the HTTP client's error unchanged.
  utils::Result<std::string> makeRequestPost(std::string_view path, std::string_view body) const;

  static kit::OwnClientOptions DefaultOptions();

 private:
  Config config_;
  kit::OwnClientOptions options_;
};

// A new client for one run.
std::unique_ptr<IBMStorageProtectClient> GetClient(Config config);

// An RFC 3339 window text as "YYYY-MM-DD hh:mm:ss" on the clock of its own offset; a text that
// does not parse gives the parser's error.
utils::Result<std::string> convertDateToApiFormat(std::string_view date);

}  // namespace IBMStorageProtectV8122
