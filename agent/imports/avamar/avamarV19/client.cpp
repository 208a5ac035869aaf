/*
 * Fetches groups, members, datasets, activity reports and logs over REST and returns them as
 * decoded structs, typed rows or plain text. Each API call goes through sendRequest, which obtains
 * a token, runs request under the back-off schedule and hands the raw body to its caller for
 * decoding. Lists and reports make that call inside kit::WalkPages, where one callback fetches and
 * decodes a page and a second appends it. The methods share config_, options_ and the token held
 * by accessToken_, whose login is generateAccessToken. The log methods test an error's status
 * before they wrap or return it.
 */
#include "agent/imports/avamar/avamarV19/client.h"

#include <openssl/sha.h>

#include <array>
#include <iterator>
#include <utility>

#include "agent/imports/avamar/avamarV19/rows.h"
#include "agent/imports/kit/attempts.h"
#include "agent/imports/kit/dates.h"
#include "agent/imports/kit/own_client.h"
#include "agent/imports/kit/refusals.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/convert.h"
#include "agent/utils/location_error.h"
#include "agent/utils/redact.h"

namespace avamarV19 {
namespace {

using utils::Fail;
using utils::Result;

// The renewal comes this long before the token's lifetime ends.
constexpr std::chrono::seconds kTokenSkew{60};

// Built once, on the first call, from the millisecond array in client.h. With kWait the last entry
// is slept too, so a request that fails eight times waits 0.5+1+2+4+8+16+32+60 = 123.5 seconds on
// top of its exchanges.
const kit::Schedule& Backoff() {
  static const kit::Schedule schedule{
      std::vector<std::chrono::nanoseconds>(std::begin(requestBackoffSchedule),
                                            std::end(requestBackoffSchedule)),
      kit::AfterLast::kWait};
  return schedule;
}

// The body of a report request; the members go out in this order.
struct reportRequest {
  // getActivityReport fills these four strings by position. Swapping two members would still
  // compile and would send, say, the end date as "fromDate".
  std::string DateColumn;
  std::string FromDate;
  std::string ToDate;
  std::string Type;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("dateColumn", &reportRequest::DateColumn),
                           json::Field("fromDate", &reportRequest::FromDate),
                           json::Field("toDate", &reportRequest::ToDate),
                           json::Field("type", &reportRequest::Type));
  }
};

// What tells a page apart from the others: the SHA-256 of its records as JSON, so a server
// that answers every page number with the same records ends the walk.
template <class T>
std::string PageKey(const T& records) {
  // The key covers the full records, so it has to be taken while the page still holds them, before
  // the append callback moves them out.
  const std::string text = json::Marshal(records);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(digest.size() * 2);
  // Two hex digits per byte, high half first: 0x3a adds "3a", and the 32 bytes give a key of 64
  // characters.
  for (unsigned char b : digest) {
    key += kHex[b >> 4];
    key += kHex[b & 0x0f];
  }
  return key;
}

}  // namespace

// The login callback keeps `this` and reads config_ and options_, which are declared ahead of
// accessToken_ and so are built first. It must not use the parameter config, which has been moved
// from. A copied client would carry a callback into the old object, which is why the class deletes
// copying.
AvamarClient::AvamarClient(Config config, ClientOptions options)
    : config_(std::move(config)),
      options_(options),
      accessToken_([this] { return generateAccessToken(); }, kit::TokenSource::Resolution::kSeconds,
                   options.clock) {}

std::unique_ptr<Client> GetClient(Config config, ClientOptions options) {
  return std::make_unique<AvamarClient>(std::move(config), options);
}

// Logs in with the password grant and turns the answer into a token with an expiry. It runs
// through accessToken_ and stands outside the attempt loop of sendRequest, so a failed login does
// not go through the back-off schedule.
Result<kit::Token> AvamarClient::generateAccessToken() {
  kit::OwnClient client(options_.timeout);
  httpclient::Request req;
  req.method = "POST";
  req.url = config_.ApiUrl + "/oauth/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The form encoding lets a password hold any character: a space goes out as "+" and "&" as
  // "%26", so neither can split the body into extra fields.
  req.body = httpclient::EncodeQuery({{"grant_type", {"password"}},
                                      {"password", {config_.Password}},
                                      {"scope", {"write"}},
                                      {"username", {config_.Username}}});
  req.basic_auth = httpclient::BasicAuth{config_.ClientId, config_.ClientSecret};
  // A server that echoes the request must not show the Authorization value.
  utils::AddBasicSecret(config_.ClientId, config_.ClientSecret);

  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  // The error takes just the status line. The answer's body stays out of it, unlike in request,
  // where the body goes along with the error.
  if (resp->status != 200) {
    return Fail("error retrieving access token: " + kit::StatusLine(resp->status, resp->reason));
  }
  // The answer holds the token: a decoding error names the fault, never a value.
  auto answer = kit::DecodeTokenAnswer(resp->body);
  if (!answer) return Fail(answer.error());
  // With expires_in 1799 and the skew of 60 the token serves for 1739 seconds; a request one
  // second later logs in again.
  return kit::Token{std::move(answer->access_token),
                    kit::Expiry::Lifetime(std::chrono::seconds(answer->expires_in), kTokenSkew)};
}

// Makes one attempt: one exchange over a fresh client, with no retry and no look at the token's
// age. sendRequest decides what a failure means.
Result<std::string> AvamarClient::request(const std::string& method, const std::string& path,
                                          const std::string& page, const httpclient::Values& query,
                                          const std::optional<std::string>& body,
                                          const std::string& token) {
  // A copy, since the caller's query serves every attempt. The three assignments below replace
  // values of the same name, so a caller cannot set the page through the query, only through the
  // page argument.
  httpclient::Values values = query;
  values["page"] = {page};
  values["recursive"] = {"yes"};
  values["size"] = {"20"};

  kit::OwnClient client(options_.timeout);
  httpclient::Request req;
  req.method = method;
  req.url = config_.ApiUrl + path + "?" + httpclient::EncodeQuery(values);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  req.body = body;

  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  // The status travels inside the error, where kit::StatusOf finds it again. The retry decision
  // and the "no log" answers depend on that number and not on the message.
  if (resp->status != 200) {
    return Fail(
        kit::StatusRequestError(resp->status, resp->reason, std::move(resp->body), req.url));
  }
  return std::move(resp->body);
}

// Two loops work together: RunAttempts repeats failed attempts on the schedule, and the outer loop
// starts it afresh after a refused token was renewed. Errors of the attempts come back without a
// location, so callers can still ask for the status.
Result<std::string> AvamarClient::sendRequest(const std::string& method, const std::string& path,
                                              const std::string& page, httpclient::Values query,
                                              const std::optional<std::string>& body) {
  kit::Refusals refusals(accessToken_);
  auto token = refusals.Token();
  if (!token) return Fail(utils::WrapErr(token.error()));

  // Placeholder until the first attempt overwrites it; the callback stores each attempt's outcome
  // here, so the last one is what remains.
  Result<std::string> out = Fail("no attempt made");
  // Another round comes only after refusals.Resend() agreed, and it begins with a full schedule of
  // eight attempts.
  for (;;) {
    bool resend = false;
    kit::RunAttempts(
        Backoff(),
        [&](int) {
          // The token is read through the captured reference, so after a renewal the next round
          // sends the new one.
          out = request(method, path, page, query, body, *token);
          if (out) return kit::Verdict::kDone;
          // Only an answer with status 400 is final; a text holding "400" (an id in the
          // address, say) is not. An answer past the bound would pass it again.
          if (httpclient::KindOf(out.error()) == httpclient::ErrorKind::kTooLarge) {
            return kit::Verdict::kStop;
          }
          // A refused token is sent once more, at once and not on the schedule, only when a new
          // login may cure the refusal.
          if (kit::StatusOf(out.error()) == 401 && refusals.Resend()) {
            // Stopping ends the schedule without a wait, and the flag tells the outer loop that
            // this stop is not the final result.
            resend = true;
            return kit::Verdict::kStop;
          }
          // A 401 for which Resend said no lands here too and is retried on the schedule like a
          // 500 or a 404, with the same token.
          return kit::StatusOf(out.error()) == 400 ? kit::Verdict::kStop : kit::Verdict::kRetry;
        },
        options_.sleeper);
    if (!resend) return out;
    // A failed renewal replaces the 401 as the error the caller sees.
    token = refusals.Token();
    if (!token) return Fail(utils::WrapErr(token.error()));
  }
}

// Collects the groups page by page. The local page is the hand-over between the two callbacks: the
// first fills it, the second empties it into groups. A failure on a later page drops the groups
// gathered so far.
Result<std::vector<policyItem>> AvamarClient::GetPolicies() {
  const httpclient::Values filter = {{"filter", {"type==REGULAR,type==REPLICATE"}}};
  std::vector<policyItem> groups;
  groupsResponse page;
  auto st = kit::WalkPages(
      kit::Paging{"groups", options_.max_pages}, 0,
      [&](int64_t n) -> Result<kit::Page> {
        // getGroups
        auto body = sendRequest("GET", "/v1/groups", std::to_string(n), filter, std::nullopt);
        if (!body) return Fail(utils::WrapErr(body.error()));
        auto decoded = json::Unmarshal<groupsResponse>(*body);
        if (!decoded) return Fail(utils::WrapErrWithDebug(decoded.error(), *body));
        page = std::move(*decoded);
        // The walk learns the row count, the server's "last" flag and the content key. TotalPages
        // is decoded but takes no part in ending the walk.
        return kit::Page{page.Content.size(), page.Last, PageKey(page.Content)};
      },
      [&]() -> utils::Status {
        // Appending is a step of its own so that a page recognised as a repeat never reaches the
        // result.
        std::move(page.Content.begin(), page.Content.end(), std::back_inserter(groups));
        return {};
      });
  if (!st) return Fail(st.error());
  return groups;
}

Result<std::vector<assetItem>> AvamarClient::GetAssets(const std::string& groupId) {
  // The id is one path segment, so its special characters are escaped: "g hv/1" becomes
  // "g%20hv%2F1" and the slash does not open a new segment.
  const std::string path = "/v1/groups/" + httpclient::EscapePathSegment(groupId) + "/members";
  std::vector<assetItem> members;
  groupMembersResponse page;
  auto st = kit::WalkPages(
      kit::Paging{"members of group " + groupId, options_.max_pages}, 0,
      [&](int64_t n) -> Result<kit::Page> {
        // getGroupMembers
        auto body = sendRequest("GET", path, std::to_string(n), {}, std::nullopt);
        if (!body) return Fail(utils::WrapErr(body.error()));
        auto decoded = json::Unmarshal<groupMembersResponse>(*body);
        if (!decoded) return Fail(utils::WrapErrWithDebug(decoded.error(), *body));
        page = std::move(*decoded);
        return kit::Page{page.Content.size(), page.Last, PageKey(page.Content)};
      },
      [&]() -> utils::Status {
        std::move(page.Content.begin(), page.Content.end(), std::back_inserter(members));
        return {};
      });
  if (!st) return Fail(st.error());
  return members;
}

Result<GroupResponse> AvamarClient::GetGroup(const std::string& groupId) { return getGroup(groupId); }

Result<GroupResponse> AvamarClient::getGroup(const std::string& groupId) {
  // The answer is a single object. Page "0" is there because sendRequest puts a page on every
  // request.
  auto body = sendRequest("GET", "/v1/groups/" + httpclient::EscapePathSegment(groupId), "0", {},
                          std::nullopt);
  if (!body) return Fail(utils::WrapErr(body.error()));
  auto decoded = json::Unmarshal<GroupResponse>(*body);
  if (!decoded) return Fail(utils::WrapErrWithDebug(decoded.error(), *body));
  return std::move(*decoded);
}

Result<datasetResponse> AvamarClient::GetDataset(const std::string& datasetId) {
  return getDataset(datasetId);
}

Result<datasetResponse> AvamarClient::getDataset(const std::string& datasetId) {
  auto body = sendRequest("GET", "/v1/datasets/" + httpclient::EscapePathSegment(datasetId), "0",
                          {}, std::nullopt);
  if (!body) return Fail(utils::WrapErr(body.error()));
  auto decoded = json::Unmarshal<datasetResponse>(*body);
  if (!decoded) return Fail(utils::WrapErrWithDebug(decoded.error(), *body));
  return std::move(*decoded);
}

// Shared by the three report methods: activityUrl picks the endpoint and activityType the report
// in the body. Rows stay untyped here, since the meaning of a cell position differs by report.
Result<std::vector<std::vector<json::Value>>> AvamarClient::getActivityReport(
    const std::string& activityUrl, const std::string& activityType, const std::string& startDate,
    const std::string& endDate) {
  const std::string path = "/v1/activities/reports/" + activityUrl;
  // One body for every page and every attempt.
  const std::string body =
      json::Marshal(reportRequest{"completed_ts", startDate, endDate, activityType});
  std::vector<std::vector<json::Value>> rows;
  activityReportResponse page;
  auto st = kit::WalkPages(
      kit::Paging{"report \"" + activityType + "\"", options_.max_pages}, 0,
      [&](int64_t n) -> Result<kit::Page> {
        auto answer = sendRequest("POST", path, std::to_string(n), {}, body);
        if (!answer) return Fail(utils::WrapErr(answer.error()));
        auto decoded = json::Unmarshal<activityReportResponse>(*answer);
        if (!decoded) return Fail(utils::WrapErrWithDebug(decoded.error(), *answer));
        page = std::move(*decoded);
        // The key is made from the cells alone, so two pages with identical rows count as the same
        // page.
        return kit::Page{page.Content.size(), page.Last, PageKey(page.Content)};
      },
      [&]() -> utils::Status {
        std::move(page.Content.begin(), page.Content.end(), std::back_inserter(rows));
        return {};
      });
  if (!st) return Fail(st.error());
  return rows;
}

// Rows are converted after the walk has ended, so one bad row fails the whole report. The walk's
// error passes through as it is; a conversion error gets its location here.
Result<std::vector<backupItem>> AvamarClient::getBackupActivityReport(const std::string& startDate,
                                                                      const std::string& endDate) {
  auto rows = getActivityReport("generate-activity-report", "All Backups", startDate, endDate);
  if (!rows) return Fail(rows.error());
  auto items = backupItemsOf("All Backups", *rows);
  if (!items) return Fail(utils::WrapErr(items.error()));
  return items;
}

// Same path as the backup report but with an endpoint of its own, and replicationItemsOf reads the
// cells.
Result<std::vector<replicationItem>> AvamarClient::getReplicationActivityReport(
    const std::string& startDate, const std::string& endDate) {
  auto rows = getActivityReport("generate-replication-activity-report", "Replication Source",
                                startDate, endDate);
  if (!rows) return Fail(rows.error());
  auto items = replicationItemsOf("Replication Source", *rows);
  if (!items) return Fail(utils::WrapErr(items.error()));
  return items;
}

Result<std::vector<restoreItem>> AvamarClient::getRestoreActivityReport(
    const std::string& startDate, const std::string& endDate) {
  // Uses the same endpoint as the backup report; the type "Restore" in the body makes the
  // difference.
  auto rows = getActivityReport("generate-activity-report", "Restore", startDate, endDate);
  if (!rows) return Fail(rows.error());
  auto items = restoreItemsOf("Restore", *rows);
  if (!items) return Fail(utils::WrapErr(items.error()));
  return items;
}

// The two reports run one after the other over the same window. If the backups fail, the
// replication report is not requested, and if either fails no rows are returned.
Result<JobSessionRows> AvamarClient::GetJobSessions(const std::string& startDate,
                                                    const std::string& endDate) {
  auto backups = getBackupActivityReport(startDate, endDate);
  if (!backups) return Fail(backups.error());
  auto replications = getReplicationActivityReport(startDate, endDate);
  if (!replications) return Fail(replications.error());
  return JobSessionRows{std::move(*backups), std::move(*replications)};
}

Result<std::vector<restoreItem>> AvamarClient::GetRestores(const std::string& startDate,
                                                           const std::string& endDate) {
  return getRestoreActivityReport(startDate, endDate);
}

Result<std::string> AvamarClient::GetJobSessionLog(const std::string& sessionId) {
  return getActivityLog(sessionId);
}

Result<std::string> AvamarClient::getActivityLog(const std::string& activityId) {
  auto body = sendRequest("GET", "/v1/activities/" + httpclient::EscapePathSegment(activityId) + "/log",
                          "0", {}, std::nullopt);
  if (!body) {
    // The server keeps no log for the activity.
    if (kit::StatusOf(body.error()) == 400) return std::string();
    return Fail(utils::WrapErr(body.error()));
  }
  return std::move(*body);
}

// Reads "/logs", the sectioned JSON answer, while getActivityLog reads the plain text of "/log".
// Errors are returned without a location here.
Result<std::string> AvamarClient::GetJobSessionErrorLogs(const std::string& sessionId) {
  auto body = sendRequest("GET", "/v1/activities/" + httpclient::EscapePathSegment(sessionId) + "/logs",
                          "0", {}, std::nullopt);
  if (!body) {
    if (kit::StatusOf(body.error()) == 400) return std::string();
    return Fail(body.error());
  }
  auto sections = json::Unmarshal<activityLogsResponse>(*body);
  if (!sections) return Fail(sections.error());
  if (sections->empty()) return std::string();
  // Only the first section counts.
  const activityLogSection& first = sections->front();
  // The title needs to contain the phrase, not equal it. A session whose first section is
  // something else gives empty text, even if a later section holds errors.
  if (first.Title.find("Errors and Exceptions") == std::string::npos) return std::string();
  return utils::ParseHtmlToString(first.Content);
}

Result<std::string> convertDateToApiFormat(const std::string& date) {
  return kit::ToForm(date, kit::DateForm::UTCMillis);
}

Result<int64_t> convertApiDateToTimestamp(const std::string& date) {
  auto t = kit::FromForm(date, kit::DateForm::UTCMillis);
  if (!t) return Fail(t.error());
  // "2024-05-02T13:00:00.000Z" gives 1714654800.
  return t->Unix();
}

}  // namespace avamarV19
