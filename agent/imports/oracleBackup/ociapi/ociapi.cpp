#include "agent/imports/oracleBackup/ociapi/ociapi.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "agent/imports/kit/attempts.h"
#include "agent/imports/kit/own_client.h"
#include "agent/imports/kit/status_error.h"
#include "base/httpclient/client.h"
#include "base/json/json.h"
#include "base/utils/clock.h"

namespace ociapi {
namespace {

struct ErrorDocument {
  std::string code;
  std::string message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &ErrorDocument::code),
                           json::Field("message", &ErrorDocument::message));
  }
};

bool ValidRegion(std::string_view r) {
  return std::all_of(r.begin(), r.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// "https://host:port/20160918" into the Host value and the path prefix.
void SplitBase(std::string_view base, std::string& host, std::string& prefix) {
  size_t scheme = base.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base : base.substr(scheme + 3);
  size_t slash = rest.find('/');
  host = std::string(rest.substr(0, slash));
  prefix = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  if (host.size() > 4 && host.ends_with(":443") && base.starts_with("https")) {
    host.resize(host.size() - 4);
  }
}

// Made per request, so that it trusts what the process is set to trust at that moment.
kit::OwnClient HttpClient() { return kit::OwnClient(std::chrono::seconds(60)); }

}  // namespace

std::string DefaultEndpoint(Service service, std::string_view region) {
  std::string r(region);
  switch (service) {
    case Service::kIdentity: return "https://identity." + r + ".oci.oraclecloud.com/20160918";
    case Service::kBlockStorage: return "https://iaas." + r + ".oraclecloud.com/20160918";
    case Service::kDatabase: return "https://database." + r + ".oraclecloud.com/20160918";
    case Service::kRecovery: return "https://recovery." + r + ".oci.oraclecloud.com/20210216";
    case Service::kMySql: return "https://mysql." + r + ".ocp.oraclecloud.com/20190415";
    case Service::kPostgreSql: return "https://postgresql." + r + ".oci.oraclecloud.com/20220915";
    case Service::kOpenSearch:
      return "https://search-indexing." + r + ".oci.oraclecloud.com/20180828";
  }
  return {};
}

utils::Status CheckConfig(const Config& c) {
  if (c.TenancyOCID.empty() || c.UserOCID.empty() || c.Fingerprint.empty()) {
    return utils::Fail("tenancy_ocid, user_ocid and fingerprint are required");
  }
  if (c.Region.empty()) return utils::Fail("an OCI region is required");
  if (!ValidRegion(c.Region)) return utils::Fail("invalid OCI region: " + c.Region);
  return {};
}

std::chrono::nanoseconds RetryWait(int status, std::optional<std::string_view> retry_after,
                                   int attempt) {
  using namespace std::chrono;
  if (status != 429) return nanoseconds(0);
  if (retry_after && !retry_after->empty()) {
    std::string text(*retry_after);
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (end != text.c_str() && *end == '\0' && std::isfinite(seconds) && seconds >= 0) {
      double wait = std::min(seconds + seconds / 10, 120.0);
      return nanoseconds(static_cast<int64_t>(wait * 1e9));
    }
  }
  int n = std::clamp(attempt, 0, 5);
  return std::min(nanoseconds(seconds(1)) * (int64_t{1} << n), nanoseconds(seconds(30)));
}

bool Retryable(int status, std::string_view code) {
  if (status == 0) return true;  // no answer
  if (status == 409) return code == "IncorrectState";
  if (status == 429) return true;
  return status >= 500 && status <= 599 && status != 501;
}

utils::Result<Client> Client::Make(const Config& config, Service service,
                                   const Resolver& resolver) {
  if (auto s = CheckConfig(config); !s) return utils::Fail(s.error());
  auto key = kit::ocisig::PrivateKey::Load(config.PrivateKey, config.PrivateKeyPassword);
  if (!key) return utils::Fail(key.error());
  return Client((resolver ? resolver : DefaultEndpoint)(service, config.Region),
                config.TenancyOCID + "/" + config.UserOCID + "/" + config.Fingerprint,
                std::move(*key));
}

utils::Result<Answer> Client::Get(std::string_view operation, std::string_view path,
                                  const httpclient::Values& query) const {
  std::string host, prefix;
  SplitBase(base_, host, prefix);
  std::string target = prefix + std::string(path);
  std::string q = httpclient::EncodeQuery(query);
  if (!q.empty()) target += "?" + q;
  size_t scheme = base_.find("://");
  std::string url = base_.substr(0, scheme == std::string::npos ? 0 : scheme + 3) + host + target;
  utils::Clock& clock = clock_ ? *clock_ : utils::GlobalClock();
  std::string op(operation);

  utils::Result<Answer> result = utils::Fail(op + " failed: no attempt made");
  kit::RunAttempts(
      kMaxAttempts, kit::AfterLast::kReturn,
      [&](int attempt) -> kit::Next {
        auto sig = kit::ocisig::Sign(
            {.method = "GET", .host = host, .target = target, .time = clock.Now()}, key_id_, key_);
        if (!sig) {
          result = utils::Fail(utils::Wrapf(op + " failed: ", sig.error()));
          return {kit::Verdict::kStop};
        }
        httpclient::Request req{.method = "GET", .url = url, .path_as_is = true};
        req.headers = {{"Host", host},
                       {"Date", sig->date},
                       {"Authorization", sig->authorization},
                       {"Accept", "application/json"}};
        auto resp = HttpClient().Do(req);
        if (!resp) {
          result = utils::Fail(utils::Wrapf(op + " failed: ", resp.error()));
          return {httpclient::KindOf(resp.error()) == httpclient::ErrorKind::kTransport
                      ? kit::Verdict::kRetry
                      : kit::Verdict::kStop};
        }
        if (resp->status >= 200 && resp->status <= 299) {
          result = Answer{std::move(resp->body), resp->Header("opc-next-page").value_or("")};
          return {kit::Verdict::kDone};
        }
        ErrorDocument doc;
        std::ignore = json::UnmarshalInto(resp->body, doc);
        // What the answer says is quoted, cut as quotes are: it is the service's text.
        std::string text = op + " failed: status " + kit::StatusLine(resp->status, resp->reason);
        if (!doc.code.empty()) text += ", code " + utils::CutQuote(doc.code);
        if (!doc.message.empty()) text += ": " + utils::CutQuote(doc.message);
        if (auto id = resp->Header("opc-request-id"); id && !id->empty()) {
          text += " (opc-request-id " + utils::CutQuote(*id) + ")";
        }
        result = utils::Fail(kit::StatusErrorWithText(std::move(text), resp->status, resp->reason,
                                                      std::move(resp->body),
                                                      kit::UrlWithoutQuery(url)));
        if (!Retryable(resp->status, doc.code)) return {kit::Verdict::kStop};
        return {kit::Verdict::kRetry,
                RetryWait(resp->status, resp->Header("Retry-After"), attempt)};
      },
      sleeper_);
  return result;
}

}  // namespace ociapi
