#include "testsupport/importers/awsBackupV1/awsfake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/strings/strings.h"

namespace awsfake {
namespace {

std::string ToHex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string Sha(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return ToHex(md, n);
}

std::string Mac(const std::string& key, const std::string& msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Enc(const std::string& s) {
  std::ostringstream o;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      o << c;
    } else {
      static const char* digits = "0123456789ABCDEF";
      o << '%' << digits[c >> 4] << digits[c & 15];
    }
  }
  return o.str();
}

// The parts of `s` between the separators, as texts of their own (`s` may be a temporary).
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  auto parts = utils::Split(s, sep);
  return {parts.begin(), parts.end()};
}

std::string Field(const std::string& auth, const std::string& name) {
  auto p = auth.find(name + "=");
  if (p == std::string::npos) return {};
  p += name.size() + 1;
  auto e = auth.find(',', p);
  return auth.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

std::string ScopeService(const httpfake::RecordedRequest& r) {
  auto parts = Split(Field(r.Header("Authorization").value_or(""), "Credential"), "/");
  return parts.size() == 5 ? parts[3] : std::string();
}

}  // namespace

std::string CheckSignature(const httpfake::RecordedRequest& r, const std::string& secret) {
  auto auth = r.Header("Authorization");
  if (!auth || !auth->starts_with("AWS4-HMAC-SHA256 ")) return "no SigV4 Authorization header";
  auto cred = Split(Field(*auth, "Credential"), "/");
  if (cred.size() != 5 || cred[4] != "aws4_request") return "bad credential scope";
  auto date = r.Header("X-Amz-Date");
  if (!date || date->substr(0, 8) != cred[1]) return "X-Amz-Date does not match the scope";

  std::string uri;
  auto segments = Split(r.path.empty() ? "/" : r.path, "/");
  for (size_t i = 0; i < segments.size(); ++i) uri += (i ? "/" : "") + Enc(segments[i]);

  std::vector<std::pair<std::string, std::string>> pairs;
  if (!r.query.empty()) {
    for (const auto& kv : Split(r.query, "&")) {
      auto eq = kv.find('=');
      pairs.emplace_back(Enc(httpfake::PercentDecode(kv.substr(0, eq))),
                         eq == std::string::npos ? "" : Enc(httpfake::PercentDecode(kv.substr(eq + 1))));
    }
  }
  std::sort(pairs.begin(), pairs.end());
  std::string query;
  for (const auto& [k, v] : pairs) query += (query.empty() ? "" : "&") + k + "=" + v;
  if (query != r.query) return "query not in canonical form: " + r.query;

  std::string headers;
  std::string signed_list = Field(*auth, "SignedHeaders");
  for (const auto& h : Split(signed_list, ";")) {
    auto v = r.Header(h);
    if (!v) return "signed header missing: " + h;
    headers += utils::AsciiLowerCopy(h) + ":" + *v + "\n";
  }
  if (signed_list.find("host") == std::string::npos) return "host not signed";
  std::string canonical = r.method + "\n" + uri + "\n" + query + "\n" + headers + "\n" +
                          signed_list + "\n" + Sha(r.body);
  std::string to_sign = "AWS4-HMAC-SHA256\n" + *date + "\n" + cred[1] + "/" + cred[2] + "/" +
                        cred[3] + "/aws4_request\n" + Sha(canonical);
  std::string k = Mac(Mac(Mac(Mac("AWS4" + secret, cred[1]), cred[2]), cred[3]), "aws4_request");
  std::string sig = Mac(k, to_sign);
  if (ToHex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) !=
      Field(*auth, "Signature")) {
    return "signature does not match; canonical request:\n" + canonical;
  }
  return {};
}

Reply Reply::Status(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}
Reply Reply::File(std::string file, int status) {
  Reply r;
  r.file = std::move(file);
  r.status = status;
  return r;
}
Reply Reply::Drop() {
  Reply r;
  r.drop = true;
  return r;
}
Reply Reply::Huge(size_t bytes, int status) {
  Reply r;
  r.status = status;
  r.generated_bytes = bytes;
  return r;
}
Reply Reply::Echo(int status) {
  Reply r;
  r.status = status;
  r.echo = true;
  return r;
}
Reply& Reply::Header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

utils::Result<std::unique_ptr<Stand>> Stand::Start(std::string testdata_dir,
                                                   const std::string& cert_file,
                                                   const std::string& key_file,
                                                   std::string secret_key) {
  std::unique_ptr<Stand> s(new Stand());
  s->testdata_ = std::move(testdata_dir);
  s->secret_ = std::move(secret_key);
  auto server = httpfake::Server::Start({.cert_file = cert_file, .key_file = key_file});
  if (!server) return utils::Fail(server.error());
  s->server_ = std::move(*server);
  Stand* self = s.get();
  s->server_->On("*", ".*", [self](const httpfake::RecordedRequest& r) { return self->Handle(r); });
  return s;
}

Stand::~Stand() {
  if (server_) server_->Stop();
}

Stand::Scripted Stand::Make(const Reply& reply) {
  Scripted made;
  made.echo = reply.echo;
  httpfake::Answer& a = made.answer;
  if (reply.generated_bytes) a = httpfake::Answer::Huge(*reply.generated_bytes);
  a.status = reply.status;
  for (const auto& h : reply.headers) a.headers.push_back(h);
  a.drop = reply.drop;
  if (!reply.generated_bytes) a.body = reply.body;
  if (!reply.file.empty()) {
    std::ifstream in(testdata_ + "/" + reply.file, std::ios::binary);
    if (!in) {
      std::lock_guard lock(mu_);
      problems_.push_back("reply file not found: " + reply.file);
      a.status = 500;
    } else {
      a.body.assign(std::istreambuf_iterator<char>(in), {});
      bool xml = reply.file.ends_with(".xml");
      if (std::none_of(a.headers.begin(), a.headers.end(), [](const auto& h) {
            return utils::EqualFoldAscii(h.first, "content-type");
          })) {
        a.headers.emplace_back("Content-Type", xml ? "text/xml" : "application/json");
      }
    }
  }
  return made;
}

void Stand::On(std::string service, std::string operation, std::vector<Reply> replies,
               std::map<std::string, std::string> params) {
  Route route{std::move(service), std::move(operation), std::move(params), {}, 0};
  for (const Reply& reply : replies) route.answers.push_back(Make(reply));
  std::lock_guard lock(mu_);
  routes_.push_back(std::move(route));
}

void Stand::OnAnyRequest(Reply reply) {
  Scripted made = Make(reply);
  std::lock_guard lock(mu_);
  any_request_ = std::move(made);
}

httpfake::Answer Stand::Handle(const httpfake::RecordedRequest& r) {
  Seen seen;
  seen.request = r;
  seen.service = ScopeService(r);
  seen.params = httpfake::ParseQuery(r.query);
  if (r.Header("Content-Type").value_or("").starts_with("application/x-www-form-urlencoded")) {
    for (auto& [k, v] : httpfake::ParseQuery(r.body)) seen.params[k] = v;
  }
  if (auto a = seen.params.find("Action"); a != seen.params.end() && !a->second.empty()) {
    seen.operation = a->second.front();
  } else if (auto t = r.Header("X-Amz-Target")) {
    seen.operation = t->substr(t->find('.') + 1);
  } else {
    seen.operation = r.method + " " + r.path;
  }
  seen.problem = CheckSignature(r, secret_);

  std::lock_guard lock(mu_);
  if (!seen.problem.empty()) {
    problems_.push_back(seen.service + " " + seen.operation + ": " + seen.problem);
    seen_.push_back(seen);
    auto a = httpfake::Answer::Status(
        403, R"({"__type":"InvalidSignatureException","message":"signature refused"})");
    a.headers.emplace_back("Content-Type", "application/json");
    return a;
  }
  for (Route& route : routes_) {
    if (route.service != seen.service || route.operation != seen.operation) continue;
    bool all = std::all_of(route.params.begin(), route.params.end(), [&](const auto& p) {
      auto it = seen.params.find(p.first);
      return it != seen.params.end() &&
             std::find(it->second.begin(), it->second.end(), p.second) != it->second.end();
    });
    if (!all || route.answers.empty()) continue;
    seen.matched = true;
    seen_.push_back(seen);
    const Scripted& s = route.answers[std::min(route.used++, route.answers.size() - 1)];
    return s.echo ? httpfake::Answer::Echo(s.answer.status, r) : s.answer;
  }
  if (any_request_) {
    seen.matched = true;
    seen_.push_back(seen);
    return any_request_->echo ? httpfake::Answer::Echo(any_request_->answer.status, r)
                              : any_request_->answer;
  }
  problems_.push_back("unmatched: " + seen.service + " " + seen.operation + " ?" + r.query);
  seen_.push_back(seen);
  return httpfake::Answer::Status(404, R"({"__type":"UnknownOperationException"})");
}

std::vector<Seen> Stand::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<Seen> Stand::RequestsOf(const std::string& service, const std::string& op) const {
  std::vector<Seen> out;
  for (const Seen& s : Requests()) {
    if (s.service == service && s.operation == op) out.push_back(s);
  }
  return out;
}

std::vector<std::string> Stand::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

}  // namespace awsfake
