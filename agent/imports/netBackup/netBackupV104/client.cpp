/*
 * Talks to the NetBackup REST API: it logs in for a token, sends GETs that carry it, and walks
 * paged listings on top of those GETs. The token source calls the login when a GET needs a token,
 * so listing code handles no credentials itself. A listing first follows cursors; if a page
 * reports a positive count, it starts over by offset with the same decode and use callbacks. A
 * non-2xx or otherwise unexpected status becomes an error built from the server's own error fields
 * where it has them.
 */
#include "agent/imports/netBackup/netBackupV104/client.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "agent/imports/kit/pager.h"
#include "agent/imports/kit/refusals.h"
#include "agent/imports/kit/status_error.h"
#include "base/utils/clock.h"

namespace netBackupV104 {
namespace {

using utils::Fail;
using utils::Result;

// Validity is read as seconds. If it stays 0, the token counts as expired on arrival, and the
// token source still uses it for a minimum time instead of logging in on every call.
struct loginAnswer {
  std::string Token;
  int64_t Validity = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("token", &loginAnswer::Token),
                           json::Field("validity", &loginAnswer::Validity));
  }
};

// The error fields of an answer; absent ones stay empty, so an answer without any of them (a
// gateway's page, an empty body) can be told apart.
struct errorAnswer {
  std::optional<uint64_t> ErrorCode;
  std::optional<std::string> ErrorMessage;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("errorCode", &errorAnswer::ErrorCode),
                           json::Field("errorMessage", &errorAnswer::ErrorMessage));
  }
};

// The error of an answer the operation does not accept: "error message: %s and error code: %d"
// with the server's own message (cut as quotes are) and code; an answer that holds neither
// field, or is no JSON at all, names its status line instead ("error message: 502 Bad
// Gateway"). The error keeps the status for StatusOf and, unless `value_free` (the login's
// answer, which may quote the password), the body.
utils::Error AnswerError(httpclient::Response& resp, std::string_view url, bool value_free) {
  errorAnswer decoded;
  auto st = json::UnmarshalInto(resp.body, decoded);
  std::string text = "error message: ";
  // One of the two fields is enough to use the server's form: a message without a code is reported
  // with code 0.
  if (!st || (!decoded.ErrorCode && !decoded.ErrorMessage)) {
    text += kit::StatusLine(resp.status, resp.reason);
  } else {
    text += utils::CutQuote(decoded.ErrorMessage.value_or(""));
    text += " and error code: " + std::to_string(decoded.ErrorCode.value_or(0));
  }
  // The body is moved out of the caller's response, so this comes last, after the text has been
  // built from it.
  return kit::StatusErrorWithText(std::move(text), resp.status, resp.reason,
                                  value_free ? std::string() : std::move(resp.body), url);
}

// Returns a pointer into `page`, valid only while `page` lives, or null as soon as one level is
// absent or no object.
const json::Value* Pagination(const json::Value& page) {
  if (!page.is_object()) return nullptr;
  auto meta = page.find("meta");
  if (meta == page.end() || !meta->is_object()) return nullptr;
  auto p = meta->find("pagination");
  if (p == meta->end() || !p->is_object()) return nullptr;
  return &*p;
}

// Absent and non-integer values read as 0, so callers can compare the result without checking that
// the server paginates at all.
int64_t IntOf(const json::Value* pagination, const char* key) {
  if (pagination == nullptr) return 0;
  auto it = pagination->find(key);
  if (it == pagination->end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace

// The callback keeps `this`, which holds because the client can't be copied. Nothing is sent here;
// the first token request triggers the login.
NetBackupClient::NetBackupClient(Config config, kit::OwnClientOptions options)
    : config_(std::move(config)),
      http_(std::move(options)),
      tokens_([this] { return Login(); }, kit::TokenSource::Resolution::kExact) {}

utils::Status NetBackupClient::MakeRequestLogin() {
  // Without this, a token still valid would be returned and no login would take place.
  tokens_.Invalidate();
  auto token = tokens_.Get();
  if (!token) return Fail(token.error());
  return {};
}

Result<kit::Token> NetBackupClient::Login() {
  std::string body = "{\"userName\":";
  json::AppendQuoted(body, config_.Username);
  body += ",\"password\":";
  json::AppendQuoted(body, config_.Password);
  // The domain is sent only when both its name and type are set; one alone is dropped.
  if (!config_.DomainName.empty() && !config_.DomainType.empty()) {
    body += ",\"domainName\":";
    json::AppendQuoted(body, config_.DomainName);
    body += ",\"domainType\":";
    json::AppendQuoted(body, config_.DomainType);
  }
  body += "}";
  httpclient::Request req;
  req.method = "POST";
  req.url = config_.ApiUrl + "/login";
  req.headers = {{"Content-Type", kContentType}};
  req.body = std::move(body);
  auto resp = http_.Do(req);
  if (!resp) return Fail(resp.error());
  // Only 201 means a login here; even a 200 takes the error path.
  if (resp->status != 201) return Fail(AnswerError(*resp, req.url, /*value_free=*/true));
  auto answer = json::Unmarshal<loginAnswer>(resp->body);
  if (!answer) return Fail(json::WithoutReadValues(answer.error()));
  // The token becomes a header value in Get, where a line break would end the header early.
  if (answer->Token.find_first_of("\r\n") != std::string::npos) {
    return Fail("the login answer's token holds a line break");
  }
  // No skew is taken off: a validity of 300 means renewal 300 s after the answer was read.
  return kit::Token{std::move(answer->Token),
                    kit::Expiry::Lifetime(std::chrono::seconds(answer->Validity))};
}

Result<std::string> NetBackupClient::Get(std::string_view path, const httpclient::Values& query) {
  httpclient::Request req;
  req.url = config_.ApiUrl;
  req.url += path;
  req.url += "?";
  req.url += httpclient::EncodeQuery(query);
  // A refused token is sent once more only when a new login may cure the refusal.
  auto sent = kit::SendWithToken(tokens_, [&](const std::string& token) {
    // Set inside the callback because a second attempt brings a different token.
    req.headers = {{"Content-Type", kContentType},
                   {"X-NetBackup-Policy-Use-Generic-Schema", "true"},
                   {"Authorization", token}};
    // A resend after a refusal counts as another request. Relaxed order is enough, as no other
    // data depends on the counter.
    requests_.fetch_add(1, std::memory_order_relaxed);
    return http_.Do(req);
  });
  if (!sent) return Fail(sent.error());
  httpclient::Response* resp = &*sent;
  if (resp->status != 200) return Fail(AnswerError(*resp, req.url, /*value_free=*/false));
  // Follows successful GETs only. Listings time the whole of Get, so this pause is part of their
  // request time.
  utils::GlobalSleeper().Sleep(kPause);
  return std::move(resp->body);
}

utils::Status NetBackupClient::WalkList(const std::string& path, httpclient::Values query,
                                        const Decode& decode, const Use& use) {
  bool counted = false;
  query["page[limit]"] = {std::to_string(kPageLimit)};
  auto st = kit::WalkCursor(
      kit::Paging{.name = path, .max_pages = page_bound_}, [&](const std::string& cursor) -> Result<std::string> {
        if (cursor.empty()) {
          query.erase("page[after]");
        } else {
          query["page[after]"] = {cursor};
        }
        Stopwatch requesting(times_, RunTimes::kPageRequests);
        auto body = Get(path, query);
        requesting.Stop();
        if (!body) return Fail(body.error());
        Stopwatch decoding(times_, RunTimes::kPageDecode);
        auto page = json::Parse(*body);
        if (!page) return Fail(utils::WrapErrWithDebug(page.error(), *body));
        const json::Value* pagination = Pagination(*page);
        // Checked before decode and use, so this page's records are not taken here and then again
        // by the offset walk.
        if (IntOf(pagination, "count") > 0) {
          // The server pages by offset: read the list again from offset 0.
          counted = true;
          return std::string();
        }
        auto facts = decode(*page, *body);
        if (!facts) return Fail(facts.error());
        // `facts` matters here only for its error; its item count and key serve the offset walk.
        if (auto used = use(); !used) return Fail(used.error());
        if (pagination == nullptr) return std::string();
        auto next = pagination->find("next");
        // An absent or null "next" marks the last page, and the empty cursor ends the walk.
        if (next == pagination->end() || !next->is_string()) return std::string();
        return next->get<std::string>();
      });
  if (!st) return st;
  if (!counted) return {};
  // The query may still hold the last cursor, which must not go out together with an offset.
  query.erase("page[after]");
  return OffsetWalk(path, query, decode, use);
}

utils::Status NetBackupClient::OffsetWalk(const std::string& path, httpclient::Values& query,
                                          const Decode& decode, const Use& use) {
  // Holds the largest page count seen so far, so a later page that reports fewer, or none, can't
  // shrink the total.
  int64_t pages = 1;
  return kit::WalkOffsets(
      kit::Paging{.name = path, .max_pages = page_bound_}, kPageLimit,
      [&](int64_t offset) -> Result<kit::OffsetPage> {
        query["page[limit]"] = {std::to_string(kPageLimit)};
        query["page[offset]"] = {std::to_string(offset)};
        Stopwatch requesting(times_, RunTimes::kPageRequests);
        auto body = Get(path, query);
        requesting.Stop();
        if (!body) return Fail(body.error());
        Stopwatch decoding(times_, RunTimes::kPageDecode);
        auto page = json::Parse(*body);
        if (!page) return Fail(utils::WrapErrWithDebug(page.error(), *body));
        auto facts = decode(*page, *body);
        if (!facts) return Fail(facts.error());
        pages = std::max(pages, IntOf(Pagination(*page), "pages"));
        // The total is rounded up to full pages: 250 records in 3 pages give 300.
        return kit::OffsetPage{facts->items, pages * kPageLimit, std::move(facts->key)};
      },
      use);
}

}  // namespace netBackupV104
