#include "agent/imports/azureBackup/azureBackupV1/client.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "agent/imports/kit/attempts.h"
#include "agent/imports/kit/own_client.h"
#include "agent/imports/kit/refusals.h"
#include "agent/imports/kit/status_error.h"
#include "agent/utils/location_error.h"
#include "base/httpclient/client.h"

namespace azureBackupV1 {
namespace {

// The body of a refused token request; absent fields stay empty, so an answer without any of
// them (a gateway's page) can be told apart.
struct TokenErrorResponse {
  std::optional<std::string> Error;
  std::optional<std::string> ErrorDescription;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("error", &TokenErrorResponse::Error),
                           json::Field("error_description", &TokenErrorResponse::ErrorDescription));
  }
};

struct NamedItem {
  std::string Name;

  static constexpr auto JsonFields() { return std::make_tuple(json::Field("name", &NamedItem::Name)); }
};

struct NamedList {
  std::vector<NamedItem> Value;

  static constexpr auto JsonFields() { return std::make_tuple(json::Field("value", &NamedList::Value)); }
};

constexpr std::chrono::seconds kTokenTimeout{60};
constexpr std::chrono::seconds kTokenSkew{60};

// A "Retry-After" value as whole seconds (an optional sign and decimal digits).
utils::Result<int64_t> parseSeconds(std::string_view text) {
  int64_t n = 0;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size() ||
      (ec == std::errc() && digits.front() == '+')) {
    return utils::Fail("parsing \"" + std::string(text) + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return utils::Fail("parsing \"" + std::string(text) + "\": value out of range");
  }
  return n;
}

// The wait that a "Retry-After" of `seconds` asks for: the seconds plus ten, none when that
// is not above zero, at most kRetryAfterLongest.
std::chrono::nanoseconds retryAfterWait(int64_t seconds) {
  const int64_t longest = kRetryAfterLongest.count();
  const int64_t wait = seconds > longest ? longest : seconds + kRetryAfterExtra.count();
  if (wait <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(std::min(wait, longest));
}

std::string withoutQuery(const std::string& path) { return path.substr(0, path.find('?')); }

}  // namespace

AzureBackupClient::AzureBackupClient(Config config, Endpoints endpoints, ClientOptions options)
    : config_(std::move(config)),
      endpoints_(std::move(endpoints)),
      options_(options),
      token_([this] { return fetchToken(); }, kit::TokenSource::Resolution::kExact,
             options.clock) {}

std::string AzureBackupClient::VaultPath(const std::string& rg, const std::string& vault) {
  return "/resourceGroups/" + httpclient::EscapePathSegment(rg) +
         "/providers/Microsoft.RecoveryServices/vaults/" + httpclient::EscapePathSegment(vault);
}

utils::Result<kit::Token> AzureBackupClient::fetchToken() {
  kit::OwnClient client(kTokenTimeout);
  httpclient::Request req;
  req.method = "POST";
  req.url = endpoints_.login + "/" + httpclient::EscapePathSegment(config_.DirectoryId) +
            "/oauth2/v2.0/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.form = httpclient::Values{{"client_id", {config_.ClientId}},
                                {"client_secret", {config_.ClientSecret}},
                                {"grant_type", {"client_credentials"}},
                                {"scope", {endpoints_.management + "/.default"}}};
  auto resp = client.Do(req);
  if (!resp) return utils::Fail(utils::WrapErr(resp.error()));

  if (resp->status == 200) {
    // The answer holds the token: a decoding error names the fault, never a value.
    auto answer = kit::DecodeTokenAnswer(resp->body);
    if (!answer) return utils::Fail(utils::WrapErr(answer.error()));
    return kit::Token{answer->access_token,
                      kit::Expiry::Lifetime(std::chrono::seconds(answer->expires_in), kTokenSkew)};
  }

  auto refused = json::Unmarshal<TokenErrorResponse>(resp->body);
  if (!refused) return utils::Fail(utils::WrapErrWithDebug(refused.error(), resp->body));
  if (!refused->Error && !refused->ErrorDescription) {
    // Not the identity platform's own answer: the status line is all it says.
    return utils::Fail("error message: " + kit::StatusLine(resp->status, resp->reason));
  }
  return utils::Fail("error message: " + utils::CutQuote(refused->ErrorDescription.value_or("")) +
                     " and error: " + utils::CutQuote(refused->Error.value_or("")));
}

utils::Status AzureBackupClient::MakeRequestLogin() {
  token_.Invalidate();
  auto token = token_.Get();
  if (!token) return utils::Fail(token.error());
  return {};
}

utils::Result<std::string> AzureBackupClient::request(http::RequestConfig requestConfig) {
  kit::Refusals refusals(token_);
  utils::Result<std::string> result = utils::Fail("no request was sent");
  for (;;) {
    bool resend = false;
    kit::RunAttempts(
        kRetryAfterWaits + 1, kit::AfterLast::kReturn,
        [&](int attempt) -> kit::Next {
          auto token = refusals.Token();
          if (!token) {
            result = utils::Fail(token.error());
            return {kit::Verdict::kStop};
          }
          http::RequestConfig rc = requestConfig;
          rc.Method = "GET";
          rc.Headers["Authorization"] = "Bearer " + *token;
          rc.UseSSL = true;
          rc.Retries = 5;
          rc.RetryWaitMin = std::chrono::milliseconds(0);
          rc.RetryWaitMax = std::chrono::seconds(60);
          auto resp = http::GetHttpClient(std::move(rc))->Do();
          if (!resp) {
            result = utils::Fail(resp.error());
            return {kit::Verdict::kStop};
          }
          auto retryAfter = resp->Header("Retry-After");
          if (retryAfter && !retryAfter->empty() && attempt <= kRetryAfterWaits) {
            auto seconds = parseSeconds(*retryAfter);
            if (!seconds) {
              result = utils::Fail("invalid Retry-After header: " + seconds.error().Text());
              return {kit::Verdict::kStop};
            }
            return {kit::Verdict::kRetry, retryAfterWait(*seconds)};
          }
          // A refused token is sent once more only when a new login may cure the refusal.
          if (resp->status == 401 && refusals.Resend()) {
            resend = true;
            return {kit::Verdict::kStop};
          }
          if (resp->status == 200 || resp->status == 201) {
            result = std::move(resp->body);
          } else {
            result = utils::Fail(kit::RequestError(resp->status, resp->reason,
                                                   std::move(resp->body), requestConfig.URL,
                                                   kit::UrlQuery::kKeep));
          }
          return {kit::Verdict::kDone};
        },
        options_.sleeper);
    if (!resend) return result;
  }
}

utils::Status AzureBackupClient::makeRequestGet(const std::string& path,
                                                const std::optional<httpclient::Values>& query,
                                                const BodyHandler& handler, const std::string& rg,
                                                const std::string& vault) {
  const std::string first = subscriptionUrl(path);
  bool firstPage = true;
  kit::Paging paging{withoutQuery(path), options_.max_pages};
  return kit::WalkLinks(
      paging, endpoints_.management, first,
      [&](const std::string& url) -> utils::Result<std::string> {
        http::RequestConfig rc;
        rc.Method = "GET";
        rc.URL = url;
        // The first page carries the listing's query values; a next link is followed as given.
        if (firstPage) rc.QueryParams = query;
        firstPage = false;
        auto body = request(std::move(rc));
        if (!body) return utils::Fail(body.error());
        if (auto s = handler(*body, rg, vault); !s) return utils::Fail(s.error());
        auto page = json::Unmarshal<NextLinkPage>(*body);
        if (!page) return utils::Fail(utils::WrapErrWithDebug(page.error(), *body));
        return page->NextLink.value_or("");
      });
}

std::string AzureBackupClient::subscriptionUrl(const std::string& path) const {
  return endpoints_.management + "/subscriptions/" +
         httpclient::EscapePathSegment(config_.SubscriptionId) + path;
}

utils::Status AzureBackupClient::walkVaults(const std::string& path,
                                            const std::optional<httpclient::Values>& query,
                                            const BodyHandler& handler) {
  for (auto& [rg, vaults] : azurePath_) {
    for (auto& [vault, assets] : vaults) {
      if (auto s = makeRequestGet(VaultPath(rg, vault) + path, query, handler, rg, vault); !s) {
        return s;
      }
    }
  }
  return {};
}

utils::Status AzureBackupClient::getResourceGroups() {
  return makeRequestGet(
      "/resourceGroups?api-version=2024-08-01", std::nullopt,
      [this](const std::string& body, const std::string&, const std::string&) -> utils::Status {
        auto list = json::Unmarshal<NamedList>(body);
        if (!list) return utils::Fail(utils::WrapErrWithDebug(list.error(), body));
        for (const auto& item : list->Value) azurePath_.At(item.Name);
        return {};
      },
      "", "");
}

utils::Status AzureBackupClient::getVaults() {
  for (auto& [rg, vaults] : azurePath_) {
    VaultTable& table = vaults;
    auto s = makeRequestGet(
        "/resourceGroups/" + httpclient::EscapePathSegment(rg) +
            "/providers/Microsoft.RecoveryServices/vaults?api-version=2024-10-01",
        std::nullopt,
        [&table](const std::string& body, const std::string&, const std::string&) -> utils::Status {
          auto list = json::Unmarshal<NamedList>(body);
          if (!list) return utils::Fail(utils::WrapErrWithDebug(list.error(), body));
          for (const auto& item : list->Value) table.At(item.Name);
          return {};
        },
        rg, "");
    if (!s) return s;
  }
  return {};
}

}  // namespace azureBackupV1
