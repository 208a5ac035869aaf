#include "agent/imports/dataProtector/dataProtectorV10/client.h"

#include <functional>
#include <string_view>
#include <utility>

#include "agent/http/request.h"
#include "agent/imports/dataProtector/dataProtectorV10/names.h"
#include "agent/imports/kit/own_client.h"
#include "agent/imports/kit/refusals.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/location_error.h"
#include "agent/utils/logs.h"
#include "base/utils/clock.h"

namespace dataProtectorV10 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using utils::Fail;
using utils::Result;

constexpr char kTokenPath[] = "/auth/realms/DataProtector/protocol/openid-connect/token";
constexpr char kSessionsPath[] = "/api/v1/sessions";
constexpr char kSpecificationsPath[] = "/dp-gui/dp-scheduler-gui/restws/backupspec";
constexpr char kObjectOperationsPath[] = "/dp-gui/dp-scheduler-gui/restws/objectops";
constexpr char kCleanWorkspacePath[] = "/dp-rest-cli-bridge/restws/workspace/clean";
constexpr char kCommandPath[] = "/dp-rest-cli-bridge/restws/command";
constexpr char kOutputPath[] = "/dp-rest-cli-bridge/restws/output";
constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr int kOutputFetches = 6;
constexpr std::string_view kOutputMissing = "Output file not Found";

// The client of one attempt. It follows no redirect at all: a redirect would carry the login
// form with the password, or the token, to wherever it points.
kit::OwnClient NewHttpClient() {
  return kit::OwnClient(kit::OwnClientOptions{.timeout = seconds(60), .follow_redirects = false});
}

// The whole address with its query replaced by the encoded values.
Result<std::string> ResolveRequestUrl(const std::string& url,
                                      const std::optional<httpclient::Values>& query) {
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return Fail("not an http or https address");
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
    return Fail("the address names no host");
  }
  std::string out = url.substr(0, url.find_first_of("?#"));
  if (query) {
    std::string encoded = httpclient::EncodeQuery(*query);
    if (!encoded.empty()) out += "?" + encoded;
  }
  return out;
}

// The paging values of a paged read.
httpclient::Values PagingValues(int64_t offset) {
  return {{"includeTotalCount", {"true"}},
          {"pageOffset", {std::to_string(offset)}},
          {"pageSize", {std::to_string(maxPerPage)}}};
}

// Tells a page from the others: the same body at another offset is a repeat.
std::string PageKey(std::string_view body) {
  return std::to_string(body.size()) + ":" + std::to_string(std::hash<std::string_view>{}(body));
}

}  // namespace

const kit::Schedule& requestBackoffSchedule() {
  static const kit::Schedule schedule{
      .waits = {milliseconds(500), seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                seconds(32), seconds(60)},
      .after_last = kit::AfterLast::kWait};
  return schedule;
}

Result<httpclient::Response> DataProtectorHttpClient::Send() const {
  const RequestConfig& rc = requestConfig;
  httpclient::Request req;
  req.method = rc.Method;
  bool isForm = false;
  for (const auto& [key, value] : rc.Headers) {
    if (key == "Content-Type" && value == kFormType) isForm = true;
    req.headers.emplace_back(http::CanonicalHeaderKey(key), value);
  }
  auto url = ResolveRequestUrl(rc.URL, rc.QueryParams);
  if (!url) return Fail(utils::Wrapf("error while creating url: ", url.error()));
  req.url = std::move(*url);
  auto body = http::resolveRequestBody(rc.Body, isForm);
  if (!body) return Fail(utils::Wrapf("error while creating body: ", body.error()));
  req.body = std::move(*body);

  auto resp = NewHttpClient().Do(req);
  if (!resp) {
    if (httpclient::KindOf(resp.error()) == httpclient::ErrorKind::kRequest) {
      return Fail(utils::Wrapf("error while creating request: ", resp.error()));
    }
    return Fail(utils::Wrapf("error while sending request: ", resp.error()));
  }
  return resp;
}

DataProtectorClient::DataProtectorClient(Config config, ClientOptions options)
    : config_(std::move(config)),
      options_(options),
      accessToken_([this] { return generateAccessToken(); }) {}

std::string DataProtectorClient::resolveURL(const std::string& path) const {
  return "https://" + config_.Hostname + ":" + std::to_string(options_.port) + path;
}

Result<kit::Token> DataProtectorClient::generateAccessToken() {
  RequestConfig rc{.Method = "POST",
                   .URL = resolveURL(kTokenPath),
                   .QueryParams = std::nullopt,
                   .Body = std::map<std::string, json::Value>{{"username", config_.Username},
                                                              {"password", config_.Password},
                                                              {"client_id", "dp-gui"},
                                                              {"refresh_token", "string"},
                                                              {"grant_type", "password"}},
                   .Headers = {{"Content-Type", kFormType}}};
  auto resp = DataProtectorHttpClient(std::move(rc)).Send();
  if (!resp) return Fail(utils::WrapErr(resp.error()));
  if (resp->status != 200) {
    // The answer's body is left out: nothing of a token answer goes into an error.
    return Fail(utils::WrapErr(kit::StatusRequestError(resp->status, resp->reason)));
  }
  auto answer = kit::DecodeTokenAnswer(resp->body);
  if (!answer) return Fail(utils::WrapErr(answer.error()));
  return kit::Token{std::move(answer->access_token),
                    kit::Expiry::Lifetime(seconds(answer->expires_in), seconds(60))};
}

Result<std::string> DataProtectorClient::request(RequestConfig config) {
  kit::Refusals refusals(accessToken_);
  RequestConfig rc = std::move(config);
  rc.Headers["Content-Type"] = "application/json";
  rc.Headers["Accept"] = "application/json";
  for (;;) {
    auto token = refusals.Token();
    if (!token) return Fail(token.error());
    Result<std::string> out = Fail("no attempt made");
    bool resend = false;
    bool loginAgain = false;
    kit::RunAttempts(requestBackoffSchedule(), [&](int) {
      rc.Headers["Authorization"] = "Bearer " + *token;
      auto resp = DataProtectorHttpClient(rc).Send();
      if (!resp) {
        out = Fail(resp.error());
        // Only a request that brought no answer can go better next time; one that could not
        // even be made (a token that is no header value) cannot.
        return httpclient::KindOf(resp.error()) == httpclient::ErrorKind::kTransport
                   ? kit::Verdict::kRetry
                   : kit::Verdict::kStop;
      }
      // A refused token is sent once more when a new login may cure the refusal; otherwise the
      // run's one new login for a refused token, which that resend leaves untouched.
      if (resp->status == 401 && refusals.Resend()) {
        resend = true;
        return kit::Verdict::kStop;
      }
      if (resp->status == 401 && !retried_) {
        retried_ = true;
        loginAgain = true;
        return kit::Verdict::kStop;
      }
      if (resp->status == 200 || resp->status == 201) {
        out = std::move(resp->body);
        return kit::Verdict::kDone;
      }
      out = Fail(kit::RequestError(resp->status, resp->reason, std::move(resp->body), rc.URL));
      return kit::Verdict::kStop;
    });
    if (loginAgain) accessToken_.Invalidate();
    if (!resend && !loginAgain) return out;
  }
}

utils::Status DataProtectorClient::cleanWorkspace() {
  auto body = request({.Method = "POST",
                       .URL = resolveURL(kCleanWorkspacePath),
                       .QueryParams = std::nullopt,
                       .Body = std::map<std::string, json::Value>{},
                       .Headers = {}});
  if (!body) return Fail(utils::WrapErr(body.error()));
  return {};
}

Result<Policies> DataProtectorClient::GetPolicies() {
  Policies out;
  auto specs = request({.Method = "GET", .URL = resolveURL(kSpecificationsPath)});
  if (!specs) return Fail(specs.error());
  auto specsDecoded = json::Unmarshal<BackupSpecificationResponse>(*specs);
  if (!specsDecoded) return Fail(specsDecoded.error());
  out.BackupSpecs = std::move(specsDecoded->Items);

  auto ops = request({.Method = "GET", .URL = resolveURL(kObjectOperationsPath)});
  if (!ops) return Fail(ops.error());
  auto opsDecoded = json::Unmarshal<ObjectOperationResponse>(*ops);
  if (!opsDecoded) return Fail(opsDecoded.error());
  out.ObjectOperations = std::move(opsDecoded->Items);
  return out;
}

Result<std::vector<Session>> DataProtectorClient::getSessions(
    const std::string& start, const std::string& end, const std::vector<std::string>& typeNames) {
  json::Value types = json::Value::array();
  for (const auto& t : typeNames) types.push_back(t);
  std::vector<Session> all;
  SessionsResponse page;
  auto st = kit::WalkOffsets(
      kit::Paging{.name = kSessionsPath, .max_pages = options_.max_pages}, maxPerPage,
      [&](int64_t offset) -> Result<kit::OffsetPage> {
        auto body = request({.Method = "POST",
                             .URL = resolveURL(kSessionsPath),
                             .QueryParams = PagingValues(offset),
                             .Body = std::map<std::string, json::Value>{{"typeName", types},
                                                                        {"fromTime", start},
                                                                        {"toTime", end}},
                             .Headers = {}});
        if (!body) return Fail(body.error());
        auto decoded = json::Unmarshal<SessionsResponse>(*body);
        if (!decoded) return Fail(decoded.error());
        page = std::move(*decoded);
        return kit::OffsetPage{.items = page.Sessions.size(),
                               .total = page.TotalCount,
                               .key = PageKey(*body)};
      },
      [&]() -> utils::Status {
        for (auto& s : page.Sessions) all.push_back(std::move(s));
        return {};
      });
  if (!st) return Fail(st.error());
  return all;
}

Result<Session> DataProtectorClient::getSession(const std::string& name) {
  auto body = request(
      {.Method = "GET", .URL = resolveURL(std::string(kSessionsPath) + "/" +
                                          httpclient::EscapePathSegment(name))});
  if (!body) {
    if (kit::StatusOf(body.error()) == 404) return Session{};
    return Fail(utils::WrapErr(body.error()));
  }
  auto decoded = json::Unmarshal<Session>(*body);
  if (!decoded) return Fail(utils::WrapErrWithDebug(decoded.error(), *body));
  return std::move(*decoded);
}

Result<std::vector<SessionObject>> DataProtectorClient::getSessionObjects(const std::string& name) {
  const std::string path =
      std::string(kSessionsPath) + "/" + httpclient::EscapePathSegment(name) + "/objects";
  std::vector<SessionObject> all;
  SessionObjectsResponse page;
  auto st = kit::WalkOffsets(
      kit::Paging{.name = path, .max_pages = options_.max_pages}, maxPerPage,
      [&](int64_t offset) -> Result<kit::OffsetPage> {
        page = {};
        auto body = request({.Method = "GET",
                             .URL = resolveURL(path),
                             .QueryParams = PagingValues(offset),
                             .Body = std::nullopt,
                             .Headers = {}});
        if (!body) {
          // A session the product no longer knows: the objects read so far.
          if (kit::StatusOf(body.error()) == 404) return kit::OffsetPage{};
          return Fail(utils::WrapErr(body.error()));
        }
        auto decoded = json::Unmarshal<SessionObjectsResponse>(*body);
        if (!decoded) return Fail(utils::WrapErrWithDebug(decoded.error(), *body));
        page = std::move(*decoded);
        return kit::OffsetPage{.items = page.Objects.size(),
                               .total = page.TotalCount,
                               .key = PageKey(*body)};
      },
      [&]() -> utils::Status {
        for (auto& o : page.Objects) all.push_back(std::move(o));
        return {};
      });
  if (!st) return Fail(st.error());
  return all;
}

Result<std::vector<SessionMessage>> DataProtectorClient::getSessionMessages(
    const std::string& name, const std::optional<std::string>& level) {
  httpclient::Values query{{"retainFormatting", {"true"}}};
  if (level) query["level"] = {*level};
  auto body = request({.Method = "GET",
                       .URL = resolveURL("/idb/sessions/" + httpclient::EscapePathSegment(name) +
                                         "/messages"),
                       .QueryParams = std::move(query),
                       .Body = std::nullopt,
                       .Headers = {}});
  if (!body) {
    if (kit::StatusOf(body.error()) == 404) return std::vector<SessionMessage>{};
    return Fail(utils::WrapErr(body.error()));
  }
  auto decoded = json::Unmarshal<SessionMessagesResponse>(*body);
  if (!decoded) return Fail(utils::WrapErrWithDebug(decoded.error(), *body));
  return std::move(decoded->Messages);
}

Result<std::vector<std::string>> DataProtectorClient::GetSessionObjectsFromCommand(
    const std::string& name) {
  if (!IsBridgeSessionName(name)) {
    std::string quoted;
    json::AppendQuoted(quoted, utils::CutQuote(name));
    utils::AddLog("Session name not sent to the command bridge: " + quoted,
                  utils::LogLevel::Warning);
    return std::vector<std::string>{};
  }
  // The name is one word of letters, digits and "/-_." that starts with a letter or digit.
  return runCommand("omnidb", "-session " + name + " -detail");
}

Result<std::vector<std::string>> DataProtectorClient::runCommand(const std::string& command,
                                                                 const std::string& options) {
  auto body = request({.Method = "POST",
                       .URL = resolveURL(kCommandPath),
                       .QueryParams = std::nullopt,
                       .Body = std::map<std::string, json::Value>{{"name", command},
                                                                  {"options", options},
                                                                  {"wait", 5000}},
                       .Headers = {}});
  if (!body) return Fail(utils::WrapErr(body.error()));
  auto decoded = json::Unmarshal<CliBridgeCommandResponse>(*body);
  if (!decoded) return Fail(decoded.error());
  if (decoded->Result.Status == "complete") return std::move(decoded->Result.CliOutput);
  utils::GlobalSleeper().Sleep(seconds(1));
  return getCommandOutput(decoded->Result.RunId);
}

Result<std::vector<std::string>> DataProtectorClient::getCommandOutput(const std::string& runId) {
  for (int fetch = 1; fetch <= kOutputFetches; ++fetch) {
    auto body = request({.Method = "GET",
                         .URL = resolveURL(kOutputPath),
                         .QueryParams = httpclient::Values{{"runId", {runId}}},
                         .Body = std::nullopt,
                         .Headers = {}});
    if (body) {
      auto decoded = json::Unmarshal<CliBridgeCommandOutputRunResponse>(*body);
      if (!decoded) return Fail(utils::WrapErrWithDebug(decoded.error(), *body));
      return std::move(decoded->Output.Output);
    }
    // The output is not there yet while the bridge answers 500 or says it has no file.
    const kit::StatusError* answer = kit::StatusErrorOf(body.error());
    const bool pending =
        answer != nullptr &&
        (answer->Code() == 500 || answer->Body().find(kOutputMissing) != std::string::npos);
    if (!pending || fetch == kOutputFetches) break;
    utils::GlobalSleeper().Sleep(seconds(1));
  }
  return std::vector<std::string>{};
}

}  // namespace dataProtectorV10
