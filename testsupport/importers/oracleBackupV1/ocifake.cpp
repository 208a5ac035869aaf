/*
 * Plays the OCI REST services for tests: it checks the signature of each request, maps its path to
 * an operation and answers with what the test has registered. Stand::Start installs one catch-all
 * handler, and tests then add replies through On, Pages, Deny or OnAnyRequest, also while the
 * server runs. Handle picks the answer and records the request as a Seen, which the query methods
 * later return as copies. The table kCollections ties paths to operation names for both
 * registration and handling. Routes, records and counters are shared with the server's handler and
 * guarded by mu_, and whatever did not fit is collected as text in Problems().
 */
#include "testsupport/importers/oracleBackupV1/ocifake.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/strings/strings.h"

namespace ocifake {
namespace {

// How a list body is wrapped: a bare array or an object with "items". Handle needs it to form an
// empty list, and kNone marks rows without a list operation.
enum class Shape { kNone, kArray, kItems };

// One collection of a service: its list operation and its lookup by OCID, either may be absent.
struct Collection {
  std::string_view service;
  // Path prefix with its leading slash. VersionOf returns the first row's value, so the rows of
  // one service must agree on it.
  std::string_view version;
  std::string_view path;  // "volumes"
  // Answers the collection path without an id, whatever the name says:
  // GetVolumeBackupPolicyAssetAssignment stands here too.
  std::string_view list;  // "ListVolumes"; empty: none
  Shape shape;
  std::string_view get;  // "GetVolume"; empty: none
};

// Handle finds the service by version and path alone, and identity, blockstorage and database
// share "/20160918". A path may therefore appear only once within a version, or the later row is
// never reached.
constexpr Collection kCollections[] = {
    {"identity", "/20160918", "compartments", "ListCompartments", Shape::kArray, "GetCompartment"},
    {"blockstorage", "/20160918", "volumeBackupPolicies", "ListVolumeBackupPolicies", Shape::kArray,
     ""},
    {"blockstorage", "/20160918", "volumeBackupPolicyAssignments",
     "GetVolumeBackupPolicyAssetAssignment", Shape::kArray, ""},
    {"blockstorage", "/20160918", "volumes", "ListVolumes", Shape::kArray, "GetVolume"},
    {"blockstorage", "/20160918", "bootVolumes", "ListBootVolumes", Shape::kArray, "GetBootVolume"},
    {"blockstorage", "/20160918", "volumeGroups", "ListVolumeGroups", Shape::kArray,
     "GetVolumeGroup"},
    {"blockstorage", "/20160918", "volumeBackups", "ListVolumeBackups", Shape::kArray, ""},
    {"blockstorage", "/20160918", "bootVolumeBackups", "ListBootVolumeBackups", Shape::kArray, ""},
    {"blockstorage", "/20160918", "volumeGroupBackups", "ListVolumeGroupBackups", Shape::kArray, ""},
    {"database", "/20160918", "backups", "ListBackups", Shape::kArray, ""},
    {"database", "/20160918", "databases", "", Shape::kNone, "GetDatabase"},
    {"recovery", "/20210216", "protectionPolicies", "ListProtectionPolicies", Shape::kItems, ""},
    {"recovery", "/20210216", "protectedDatabases", "ListProtectedDatabases", Shape::kItems, ""},
    {"mysql", "/20190415", "backups", "ListBackups", Shape::kArray, ""},
    {"mysql", "/20190415", "dbSystems", "", Shape::kNone, "GetDbSystem"},
    {"psql", "/20220915", "backups", "ListBackups", Shape::kItems, ""},
    {"psql", "/20220915", "dbSystems", "", Shape::kNone, "GetDbSystem"},
    {"opensearch", "/20180828", "opensearchClusterBackups", "ListOpensearchClusterBackups",
     Shape::kItems, ""},
};

// The collection an operation name belongs to, or nullptr.
const Collection* FindOperation(std::string_view service, std::string_view operation,
                                bool* is_list) {
  for (const Collection& c : kCollections) {
    if (c.service != service) continue;
    // The check for an empty name keeps an empty operation from matching a row that has no list or
    // no lookup.
    if (!c.list.empty() && c.list == operation) {
      *is_list = true;
      return &c;
    }
    if (!c.get.empty() && c.get == operation) {
      *is_list = false;
      return &c;
    }
  }
  // *is_list is left untouched here, so callers must set it beforehand.
  return nullptr;
}

bool HasHeader(const httpfake::Headers& headers, std::string_view name) {
  return httpfake::FindHeader(headers, name).has_value();
}

// Both texts are pasted in without JSON escaping, so they must not contain quotes, backslashes or
// control characters.
std::string ErrorDocument(std::string_view code, std::string_view message) {
  return std::string(R"({"code":")") + std::string(code) + R"(","message":")" +
         std::string(message) + R"("})";
}

// Shared by StandardError and NotAuthorizedOrNotFound, so a plain 404 and a denied compartment
// give the same body.
constexpr char kNotFoundMessage[] = "Authorization failed or requested resource not found.";

// The code and message OCI answers a status with.
std::pair<std::string_view, std::string_view> StandardError(int status) {
  switch (status) {
    case 400: return {"InvalidParameter", "The request is invalid."};
    case 401:
      return {"NotAuthenticated",
              "The required information to complete authentication was not provided or was "
              "incorrect."};
    case 404: return {"NotAuthorizedOrNotFound", kNotFoundMessage};
    case 409: return {"IncorrectState", "The resource is in a conflicting state."};
    case 429: return {"TooManyRequests", "Too many requests for the tenancy."};
    case 501: return {"MethodNotImplemented", "The method is not implemented."};
    case 503: return {"ServiceUnavailable", "The service is currently unavailable."};
    // Covers 500 and each status not listed, so 502 also carries InternalServerError.
    default: return {"InternalServerError", "An internal server error occurred."};
  }
}

// The quoted parameters of a "Signature k="v",k="v"" value.
std::map<std::string, std::string> SignatureParams(std::string_view v) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  // Each turn reads one name="value" pair. A value runs to the next quote, so the spaces in
  // headers="date host" stay inside it. A repeated name keeps its last value.
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',')) ++i;
    size_t eq = v.find('=', i);
    // Text that does not have the quoted form ends the scan, and the pairs read so far are still
    // returned.
    if (eq == std::string_view::npos || eq + 1 >= v.size() || v[eq + 1] != '"') break;
    size_t end = v.find('"', eq + 2);
    if (end == std::string_view::npos) break;
    out[std::string(v.substr(i, eq - i))] = std::string(v.substr(eq + 2, end - eq - 2));
    i = end + 1;
  }
  return out;
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ') {
      // Runs of spaces give no empty words: "a  b " yields "a" and "b".
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    // EVP_DecodeBlock tolerates white space around the text, so the characters are checked here to
    // refuse it.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. A 2048-bit RSA signature is 344
  // characters ending in "==", which decode to 258 bytes, and cutting two leaves the real 256.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Base64Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  // For the 32 bytes of SHA-256 this is 4 * 11 + 1 = 45: 44 characters and the terminating NUL
  // that EVP_EncodeBlock writes. The resize below drops the NUL.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

bool VerifyRsaSha256(const std::string& public_pem, std::string_view message,
                     const std::string& signature) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A PEM that cannot be read leaves pkey null and ends the chain as false. The comparison with 1
  // matters because OpenSSL reports errors with negative values, which would count as true.
  bool ok = pkey && ctx && EVP_PKEY_base_id(pkey) == EVP_PKEY_RSA &&
            EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  BIO_free(bio);
  return ok;
}

// "Thu, 05 Jan 2014 21:31:40 GMT".
bool LooksLikeHttpDate(std::string_view d) {
  // The length is tested first, which makes the fixed indexes valid. Only the layout is checked,
  // not whether the date exists or is near the current time.
  return d.size() == 29 && d[3] == ',' && d.ends_with(" GMT") && d[19] == ':' && d[22] == ':';
}

}  // namespace

std::string_view VersionOf(std::string_view service) {
  for (const Collection& c : kCollections) {
    if (c.service == service) return c.version;
  }
  // An unknown service gives an empty view.
  return {};
}

// Page 2 gives "pg/2+x=". The characters /, + and = have a meaning of their own in URLs, so the
// token comes back intact only if the client escapes it in the query.
std::string PageToken(int page) { return "pg/" + std::to_string(page) + "+x="; }

httpfake::TestCa FilesBeside(const std::string& ca_file) {
  std::string stem = ca_file;
  // "certs/ca.pem" is cut to "certs/" and leads to "certs/server.pem" and "certs/server.key". With
  // any other ending the suffixes are appended to the full name.
  if (stem.ends_with("ca.pem")) stem.resize(stem.size() - 6);
  return {.ca_file = ca_file, .cert_file = stem + "server.pem", .key_file = stem + "server.key"};
}

std::string Key::KeyId(std::string_view tenancy, std::string_view user) const {
  // The same three-part form is what CheckSignature compares with the keyId parameter.
  return std::string(tenancy) + "/" + std::string(user) + "/" + fingerprint;
}

utils::Result<Key> MakeKey(std::string_view passphrase) {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  if (!pkey) return utils::Fail(utils::Error("could not make an RSA key"));
  Key key;
  // Copies the text out and frees the BIO, so each BIO can be passed here only once.
  auto pem_of = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* bio = BIO_new(BIO_s_mem());
  // An empty passphrase selects no cipher and writes the private key unencrypted; otherwise it is
  // encrypted with AES-256-CBC.
  bool ok = PEM_write_bio_PKCS8PrivateKey(
                bio, pkey, passphrase.empty() ? nullptr : EVP_aes_256_cbc(),
                passphrase.empty() ? nullptr : const_cast<char*>(passphrase.data()),
                static_cast<int>(passphrase.size()), nullptr, nullptr) == 1;
  key.private_pem = pem_of(bio);
  bio = BIO_new(BIO_s_mem());
  // After an earlier failure the write is skipped, but the BIO still goes through pem_of, which
  // frees it.
  ok = ok && PEM_write_bio_PUBKEY(bio, pkey) == 1;
  key.public_pem = pem_of(bio);
  // A null pointer makes i2d_PUBKEY allocate the buffer, which is why both ways out below release
  // it with OPENSSL_free.
  unsigned char* der = nullptr;
  int der_len = i2d_PUBKEY(pkey, &der);
  EVP_PKEY_free(pkey);
  if (!ok || der_len <= 0) {
    OPENSSL_free(der);
    return utils::Fail(utils::Error("could not write the RSA key"));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // OCI identifies an API key by the MD5 of its DER-encoded public key. The 16 bytes become 32 hex
  // digits and 15 colons, 47 characters in all.
  EVP_Digest(der, static_cast<size_t>(der_len), md, &n, EVP_md5(), nullptr);
  OPENSSL_free(der);
  static const char* digits = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    if (i) key.fingerprint += ':';
    // The high half comes first: 0x3f gives digits[3] and digits[15], so "3f".
    key.fingerprint += digits[md[i] >> 4];
    key.fingerprint += digits[md[i] & 15];
  }
  return key;
}

// Returns an empty string when the request passes, otherwise a description of the first check that
// failed. The cheap checks on form come first and the RSA check last, so the message names the
// most specific cause.
std::string CheckSignature(const httpfake::RecordedRequest& r, const std::string& public_pem,
                           const std::string& key_id, int port) {
  auto auth = r.Header("Authorization");
  if (!auth || !auth->starts_with("Signature ")) return "no Signature Authorization header";
  // Skips the ten characters of "Signature ".
  auto params = SignatureParams(std::string_view(*auth).substr(10));
  // Looking up a missing parameter yields an empty string, so absence is reported like a wrong
  // value.
  if (params["version"] != "1") return "signature version is not \"1\"";
  if (params["algorithm"] != "rsa-sha256") return "algorithm is not \"rsa-sha256\"";
  // An empty key_id accepts whatever keyId was sent.
  if (!key_id.empty() && params["keyId"] != key_id) return "unexpected keyId: " + params["keyId"];
  auto host = r.Header("Host");
  std::string want_host = "127.0.0.1:" + std::to_string(port);
  if (host != want_host) return "Host is \"" + host.value_or("") + "\", not " + want_host;
  auto date = r.Header("Date");
  if (!date || !LooksLikeHttpDate(*date)) return "Date missing or not an HTTP date";

  // The signed headers, in the order the importer signs them.
  std::vector<std::string> signed_headers = Words(params["headers"]);
  std::vector<std::string> required = {"date", "(request-target)", "host"};
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    required.insert(required.end(), {"content-length", "content-type", "x-content-sha256"});
    // The signature covers headers only. Comparing this header with the actual body is what ties
    // the body to the signature.
    if (r.Header("x-content-sha256") != Base64Sha256(r.body)) {
      return "x-content-sha256 is not the body's SHA-256";
    }
  }
  // Order counts as well as content: a GET without a body must list exactly "date (request-target)
  // host".
  if (signed_headers != required) {
    std::string want;
    for (const std::string& h : required) want += (want.empty() ? "" : " ") + h;
    return "signed headers are \"" + params["headers"] + "\", not \"" + want + "\"";
  }
  std::string signing;
  // Rebuilds the signed text, one "name: value" line per header with no newline at the end. For a
  // GET of /20160918/volumes the second line is "(request-target): get /20160918/volumes".
  for (const std::string& h : signed_headers) {
    if (!signing.empty()) signing += '\n';
    if (h == "(request-target)") {
      signing += "(request-target): " + utils::AsciiLowerCopy(r.method) + " " + r.target;
      continue;
    }
    auto v = r.Header(h);
    if (!v) return "signed header missing: " + h;
    signing += utils::AsciiLowerCopy(h) + ": " + *v;
  }
  auto signature = Base64Decode(params["signature"]);
  if (!signature) return "signature is not Base64";
  if (!VerifyRsaSha256(public_pem, signing, *signature)) {
    return "signature does not verify; signing string:\n" + signing;
  }
  return {};
}

Reply Reply::File(std::string file, int status) {
  Reply r;
  r.file = std::move(file);
  r.status = status;
  return r;
}

Reply Reply::Status(int status, std::string json_body) {
  Reply r;
  r.status = status;
  // Only error and redirect statuses get a default body: Status(429) carries TooManyRequests,
  // while Status(204) stays empty.
  if (json_body.empty() && status >= 300) {
    auto [code, message] = StandardError(status);
    json_body = ErrorDocument(code, message);
  }
  r.body = std::move(json_body);
  return r;
}

Reply Reply::Json(std::string json_body) { return Status(200, std::move(json_body)); }

Reply Reply::Error(int status, std::string code, std::string message) {
  return Status(status, ErrorDocument(code, message));
}

Reply Reply::NotAuthorizedOrNotFound() {
  return Error(404, "NotAuthorizedOrNotFound", kNotFoundMessage);
}

Reply Reply::Html(int status, std::string page) {
  Reply r;
  r.status = status;
  if (page.empty()) {
    // 502 is titled "502 Bad Gateway", and 504 would be "504 Error".
    std::string title = std::to_string(status) + (status == 502 ? " Bad Gateway" : " Error");
    page = "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" +
           title + "</h1></center>\r\n</body>\r\n</html>\r\n";
  }
  r.body = std::move(page);
  // Set here because Make would otherwise label the page as JSON.
  r.headers.emplace_back("Content-Type", "text/html");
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
  // Make hands this size to the server's own generator and returns early, so a file, body or
  // truncation set on the same reply has no effect.
  r.generated_bytes = bytes;
  return r;
}

Reply Reply::Echo(int status) {
  Reply r;
  r.status = status;
  // The body depends on the request, so Handle builds this answer when the request arrives and
  // takes only the status from the prepared one.
  r.echo = true;
  return r;
}

Reply& Reply::Header(std::string name, std::string value) {
  // Appends without replacing, so naming a header twice sends it twice. Returning the reply allows
  // calls to be chained.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::NextPage(std::string token) { return Header("opc-next-page", std::move(token)); }

Reply& Reply::RetryAfter(std::string seconds) { return Header("Retry-After", std::move(seconds)); }

Reply& Reply::Truncate(size_t bytes) {
  // Applied in Make after a file has been read. A limit at or above the body's length changes
  // nothing.
  truncate = bytes;
  return *this;
}

std::optional<std::string> Seen::Param(std::string_view key) const {
  auto it = query.find(std::string(key));
  if (it == query.end() || it->second.empty()) return std::nullopt;
  // For a repeated parameter only the first value is returned; the others remain in query.
  return it->second.front();
}

utils::Result<std::unique_ptr<Stand>> Stand::Start(std::string testdata_dir,
                                                   const httpfake::TestCa& ca,
                                                   std::string public_pem, std::string key_id) {
  std::unique_ptr<Stand> s(new Stand());
  s->testdata_ = std::move(testdata_dir);
  s->public_pem_ = std::move(public_pem);
  s->key_id_ = std::move(key_id);
  auto server = httpfake::Server::Start({.cert_file = ca.cert_file, .key_file = ca.key_file});
  if (!server) return utils::Fail(server.error());
  s->server_ = std::move(*server);
  // The handler keeps this raw pointer. It stays valid when the unique_ptr is moved, because the
  // object itself does not move.
  Stand* self = s.get();
  s->server_->On("*", ".*", [self](const httpfake::RecordedRequest& r) { return self->Handle(r); });
  return s;
}

Stand::~Stand() {
  // Stops the server before the members go away, since its handler uses them. server_ is null when
  // Start failed.
  if (server_) server_->Stop();
}

std::string Stand::Url(std::string_view path) const { return server_->Url(path); }

int Stand::port() const { return server_->port(); }

// Turns a Reply into what the server sends. It locks mu_ itself when a file is missing, so a
// caller that holds mu_ may pass only replies without a file.
httpfake::Answer Stand::Make(const Reply& reply) {
  if (reply.generated_bytes) {
    httpfake::Answer a = httpfake::Answer::Huge(*reply.generated_bytes, false, reply.status);
    a.headers = reply.headers;
    if (!HasHeader(a.headers, "Content-Type")) {
      a.headers.emplace_back("Content-Type", "application/json");
    }
    return a;
  }
  httpfake::Answer a;
  a.status = reply.status;
  a.headers = reply.headers;
  a.drop = reply.drop;
  a.body = reply.body;
  if (!reply.file.empty()) {
    std::ifstream in(testdata_ + "/" + reply.file, std::ios::binary);
    if (!in) {
      std::lock_guard lock(mu_);
      problems_.push_back("reply file not found: " + reply.file);
      a.status = 500;
      a.body = ErrorDocument("InternalServerError", "reply file not found: " + reply.file);
    } else {
      a.body.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  // Comes after the file is read, so it cuts file contents too: a limit of 2 turns "abcdef" into
  // "ab".
  if (reply.truncate && *reply.truncate < a.body.size()) a.body.resize(*reply.truncate);
  if (!a.body.empty() && !HasHeader(a.headers, "Content-Type")) {
    a.headers.emplace_back("Content-Type", "application/json");
  }
  return a;
}

void Stand::On(std::string service, std::string operation, Match match,
               std::vector<Reply> replies) {
  bool is_list = false;
  // A misspelt operation adds no route and is noted in Problems(), where the test can find it.
  if (!FindOperation(service, operation, &is_list)) {
    std::lock_guard lock(mu_);
    problems_.push_back("unknown operation: " + service + " " + operation);
    return;
  }
  Route route{std::move(service), std::move(operation), std::move(match), {}, {}, 0};
  for (const Reply& reply : replies) {
    // Files are read at registration, so later changes to them have no effect. echoes runs
    // parallel to answers and must keep the same length.
    route.answers.push_back(Make(reply));
    route.echoes.push_back(reply.echo);
  }
  std::lock_guard lock(mu_);
  routes_.push_back(std::move(route));
}

void Stand::OnAnyRequest(Reply reply) {
  // Built before the lock is taken, because Make may need mu_ for itself.
  httpfake::Answer made = Make(reply);
  std::lock_guard lock(mu_);
  any_request_ = std::move(made);
  any_request_echo_ = reply.echo;
}

void Stand::Pages(std::string service, std::string operation, Match match,
                  std::vector<Reply> pages) {
  // Registers one route per page. With three pages, the first matches a request without "page" and
  // points to "pg/2+x=", the second matches that token and points to "pg/3+x=", and the last names
  // no successor.
  for (size_t k = 0; k < pages.size(); ++k) {
    Match m = match;
    m.any_page = false;
    m.page = k == 0 ? std::string() : PageToken(static_cast<int>(k) + 1);
    Reply reply = pages[k];
    // A next-page header that the test set itself is kept, which allows a wrong or looping token
    // to be played.
    if (k + 1 < pages.size() && !HasHeader(reply.headers, "opc-next-page")) {
      reply.NextPage(PageToken(static_cast<int>(k) + 2));
    }
    On(service, operation, std::move(m), {std::move(reply)});
  }
}

void Stand::Deny(std::string compartment) {
  std::lock_guard lock(mu_);
  // Takes precedence over the routes, for each known operation whose compartmentId names this
  // compartment.
  denied_.insert(std::move(compartment));
}

void Stand::EmptyListsByDefault(bool on) {
  std::lock_guard lock(mu_);
  empty_lists_ = on;
}

void Stand::HoldAnswers(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

httpfake::Answer Stand::Handle(const httpfake::RecordedRequest& r) {
  Seen seen;
  seen.request = r;
  seen.query = httpfake::ParseQuery(r.query);
  const Collection* collection = nullptr;
  bool is_list = false;
  // "/20160918/volumes/abc" leaves "/abc" after version and path, which is a lookup of id "abc".
  // "/20160918/volumes" leaves nothing and is a list. Any other remainder, such as a lone slash or
  // a deeper path, tries the next row.
  for (const Collection& c : kCollections) {
    if (!r.path.starts_with(c.version)) continue;
    std::string_view rest = std::string_view(r.path).substr(c.version.size());
    if (!rest.starts_with("/") || !rest.substr(1).starts_with(c.path)) continue;
    rest = rest.substr(1 + c.path.size());
    if (rest.empty() && !c.list.empty()) {
      collection = &c;
      is_list = true;
    } else if (rest.size() > 1 && rest[0] == '/' && rest.find('/', 1) == std::string_view::npos &&
               !c.get.empty()) {
      collection = &c;
      // Decoded, so a route's id is written in plain form.
      seen.id = httpfake::PercentDecode(rest.substr(1));
    } else {
      continue;
    }
    seen.service = std::string(c.service);
    seen.operation = std::string(is_list ? c.list : c.get);
    break;
  }
  if (r.method != "GET") {  // every operation here is a GET
    // Service and operation stay in the record, so RequestsOf also returns such a request, but no
    // route can answer it.
    collection = nullptr;
    is_list = false;
  }
  seen.problem = CheckSignature(r, public_pem_, key_id_, server_->port());

  std::chrono::milliseconds hold;
  {
    std::lock_guard lock(mu_);
    hold = hold_;
    // Counted before the pause, so requests that overlap in it are seen together.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    if (is_list) max_lists_in_flight_ = std::max(max_lists_in_flight_, ++lists_in_flight_);
  }
  // Sleeps without the lock. Holding mu_ here would keep other requests from being counted, and
  // the maximum could never exceed one.
  if (hold.count() > 0) std::this_thread::sleep_for(hold);

  // Held to the end, so choosing a reply, advancing its route and recording the request happen as
  // one step.
  std::lock_guard lock(mu_);
  --in_flight_;
  if (is_list) --lists_in_flight_;
  // The answers made here carry no file, so Make takes no lock of its own.
  httpfake::Answer answer;
  auto compartment = seen.Param("compartmentId");
  // A refused signature outranks all else and uses up no registered reply.
  if (!seen.problem.empty()) {
    problems_.push_back(r.method + " " + r.target + ": signature refused: " + seen.problem);
    answer = Make(Reply::Status(401));
  } else if (!collection && !any_request_) {
    answer = Make(Reply::NotAuthorizedOrNotFound());
  } else if (collection && compartment && denied_.count(*compartment)) {
    // Marks the refusal as intended, so it does not appear among the unmatched requests.
    seen.matched = true;
    answer = Make(Reply::NotAuthorizedOrNotFound());
  } else {
    // The first fitting route in order of registration wins, so a narrow match must be registered
    // before a broad one.
    for (Route& route : routes_) {
      if (!collection) break;
      if (route.service != seen.service || route.operation != seen.operation) continue;
      const Match& m = route.match;
      if (!m.id.empty() && m.id != seen.id) continue;
      if (m.no_query && !r.query.empty()) continue;
      if (!m.compartment.empty() && compartment != m.compartment) continue;
      auto page = seen.Param("page");
      // Unless any page is accepted, an empty page in the match demands that the request has no
      // "page" parameter at all.
      if (!m.any_page && (m.page.empty() ? seen.HasParam("page") : page != m.page)) continue;
      // Each listed pair must occur among the request's values. Additional parameters do not
      // prevent a match.
      bool all = std::all_of(m.params.begin(), m.params.end(), [&](const auto& p) {
        auto it = seen.query.find(p.first);
        return it != seen.query.end() &&
               std::find(it->second.begin(), it->second.end(), p.second) != it->second.end();
      });
      if (!all || route.answers.empty()) continue;
      seen.matched = true;
      // Replies are used in turn and the last one repeats: with 503 and 200 registered, the first
      // request gets 503 and all later ones get 200.
      const size_t k = std::min(route.used++, route.answers.size() - 1);
      answer = route.echoes[k] ? httpfake::Answer::Echo(route.answers[k].status, r)
                               : route.answers[k];
      break;
    }
    // Applies only after the routes, so a registered reply beats the empty list.
    if (!seen.matched && empty_lists_ && is_list) {
      seen.matched = true;
      answer = Make(Reply::Json(collection->shape == Shape::kItems ? R"({"items":[]})" : "[]"));
    }
    if (!seen.matched && any_request_) {
      seen.matched = true;
      answer = any_request_echo_ ? httpfake::Answer::Echo(any_request_->status, r) : *any_request_;
    }
    if (!seen.matched) answer = Make(Reply::NotAuthorizedOrNotFound());
  }
  // Requests with a refused signature were reported above and are left out here, so each request
  // adds one problem at most.
  if (seen.problem.empty() && !seen.matched) {
    problems_.push_back("unmatched: " + r.method + " " + r.target +
                        (seen.operation.empty() ? "" : " (" + seen.service + " " +
                                                           seen.operation + ")"));
  }
  if (!HasHeader(answer.headers, "opc-request-id")) {
    char id[64];
    // Four letters and 28 hex digits make 32 characters; the tenth generated id ends in "A".
    // Answers that bring their own id do not advance the counter.
    std::snprintf(id, sizeof id, "F4KE%028X", ++request_ids_);
    answer.headers.emplace_back("opc-request-id", id);
  }
  // A dropped connection has no status, so 0 is recorded.
  seen.status = answer.drop ? 0 : answer.status;
  // Moves the record away, so nothing after this line may read it.
  seen_.push_back(std::move(seen));
  return answer;
}

std::vector<Seen> Stand::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<Seen> Stand::RequestsOf(std::string_view service, std::string_view operation) const {
  std::vector<Seen> out;
  // Requests() locks and returns a copy, so the loop runs without the lock and may move elements
  // out of it.
  for (Seen& s : Requests()) {
    if (s.service == service && s.operation == operation) out.push_back(std::move(s));
  }
  return out;
}

std::vector<Seen> Stand::Unmatched() const {
  std::vector<Seen> out;
  for (Seen& s : Requests()) {
    // Leaves out refused signatures, which are found in Problems() instead.
    if (s.problem.empty() && !s.matched) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> Stand::Problems() const {
  std::lock_guard lock(mu_);
  // Gathers unknown operations, missing reply files, refused signatures and unmatched requests, in
  // the order they were noticed.
  return problems_;
}

int Stand::MaxInFlight() const {
  std::lock_guard lock(mu_);
  // The highest count since the start; it is not reset between calls. HoldAnswers makes overlaps
  // long enough to be observed.
  return max_in_flight_;
}

int Stand::MaxListsInFlight() const {
  std::lock_guard lock(mu_);
  // Counts only GET requests that were recognised as lists, so lookups by id do not raise it.
  return max_lists_in_flight_;
}

}  // namespace ocifake
