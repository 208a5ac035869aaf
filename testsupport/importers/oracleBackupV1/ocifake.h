// A stand-in for Oracle Cloud Infrastructure's service endpoints, for the OCI importer's tests:
// one HTTPS server on 127.0.0.1 that every service is pointed at (all services share its
// address; the API version prefix and the resource path tell them apart). It checks each
// request's signature (version 1, RSA-SHA256) with a verifier of its own and the public key it
// was started with, tells the operation from the version and the path, answers from replies
// scripted per operation, compartment and page, records every request and counts the requests
// it is answering at once.
//
//   auto key = ocifake::MakeKey();                               // Result<Key>, RSA 2048
//   auto oci = ocifake::Stand::Start(PLV_TEST_DATA_DIR, ocifake::FilesBeside(h.CaFile()),
//                                    key->public_pem, key->KeyId(kTenancy, kUser));
//   // settings: "fingerprint" = key->fingerprint, "private_key" = key->private_pem;
//   // the executor's resolver: every service at (*oci)->Url(ocifake::VersionOf(<its name>)),
//   // e.g. identity, block storage and database at Url("/20160918"), MySQL at Url("/20190415")
//   (*oci)->On("blockstorage", "ListVolumeBackupPolicies", {.no_query = true},
//              {"volume_backup_policies_oracle.json"});
//   (*oci)->On("identity", "GetCompartment", {.id = kTenancy}, {"compartment_root.json"});
//   (*oci)->Pages("blockstorage", "ListVolumeBackups", {.compartment = kTenancy},
//                 {"volume_backups_page1.json", "volume_backups_page2.json"});
//   (*oci)->On("mysql", "ListBackups", {.compartment = kTenancy},
//              {ocifake::Reply::Status(429).RetryAfter("10"), "mysql_backups.json"});
//   (*oci)->Deny("ocid1.compartment.oc1..hidden");               // 404 to every list there
//   (*oci)->EmptyListsByDefault();                                // "[]" / {"items":[]}
//   ... run ...
//   EXPECT_THAT((*oci)->Problems(), ::testing::IsEmpty());       // signatures, unmatched
//   EXPECT_EQ((*oci)->RequestsOf("blockstorage", "ListVolumeBackups")[1].Param("page"),
//             ocifake::PageToken(2));
//   EXPECT_LE((*oci)->MaxListsInFlight(), 8);
//
// Services and their operations (every one a GET; "{id}" is one path segment, an OCID):
//   "identity"     /20160918  GetCompartment /compartments/{id}, ListCompartments /compartments
//   "blockstorage" /20160918  ListVolumeBackupPolicies /volumeBackupPolicies,
//                             GetVolumeBackupPolicyAssetAssignment /volumeBackupPolicyAssignments,
//                             ListVolumes, GetVolume /volumes[/{id}], ListBootVolumes,
//                             GetBootVolume /bootVolumes[/{id}], ListVolumeGroups, GetVolumeGroup
//                             /volumeGroups[/{id}], ListVolumeBackups /volumeBackups,
//                             ListBootVolumeBackups /bootVolumeBackups, ListVolumeGroupBackups
//                             /volumeGroupBackups
//   "database"     /20160918  ListBackups /backups, GetDatabase /databases/{id}
//   "recovery"     /20210216  ListProtectionPolicies /protectionPolicies, ListProtectedDatabases
//                             /protectedDatabases
//   "mysql"        /20190415  ListBackups /backups, GetDbSystem /dbSystems/{id}
//   "psql"         /20220915  ListBackups /backups, GetDbSystem /dbSystems/{id}
//   "opensearch"   /20180828  ListOpensearchClusterBackups /opensearchClusterBackups
// Identity, block storage, database and MySQL lists are bare JSON arrays; recovery, PostgreSQL
// and OpenSearch lists are objects {"items": [...]} (what EmptyListsByDefault answers).
//
// A request is refused with 401 {"code":"NotAuthenticated",...} and its problem kept when its
// "Authorization" is not a version 1 signature ("rsa-sha256", with the expected keyId when one
// was given) over exactly "date (request-target) host" (a body: then "content-length
// content-type x-content-sha256", with the body's SHA-256) that the public key verifies, with
// "(request-target)" made from the path and query exactly as received, and when "Host" is not
// "127.0.0.1:<port>". Every answer carries an "opc-request-id". A request that no route (and no
// default) answers gets 404 {"code":"NotAuthorizedOrNotFound",...} and is kept as unmatched,
// unless the test set a catch-all (OnAnyRequest), which answers it instead.
//
// Hostile and broken services: Reply::Huge streams a body of any size, generated while it is
// sent; Reply::Echo answers with the request itself (request line, headers, body):
//   (*oci)->On("identity", "ListCompartments", {}, {Reply::Huge(1 << 20), "compartments.json"});
//   (*oci)->OnAnyRequest(Reply::Echo(400));
//
// Handlers run on the server's connection threads; the Stand is safe to query while they run.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "testsupport/httpfake/server.h"
#include "testsupport/httpfake/testca.h"

namespace ocifake {

// The API version prefix of a service ("identity" → "/20160918"); empty for an unknown one.
std::string_view VersionOf(std::string_view service);

// The "opc-next-page" token that Pages() gives page `page` (2, 3, ...): "pg/<page>+x=" (it
// holds "/", "+" and "=", so a client that does not escape it is caught).
std::string PageToken(int page);

// The certificate files of a TestCa, found beside its CA file: <stem>ca.pem gives
// <stem>server.pem and <stem>server.key (what TestCa::Create writes), for the harness's CaFile().
httpfake::TestCa FilesBeside(const std::string& ca_file);

// An RSA key pair made at test time, for the importer's settings and the stand-in.
struct Key {
  std::string private_pem;  // PKCS#8 PEM; encrypted (AES-256-CBC) when made with a pass phrase
  std::string public_pem;   // SubjectPublicKeyInfo PEM, for Stand::Start
  std::string fingerprint;  // "12:ab:...": MD5 of the public key's DER, as OCI shows it
  // "<tenancy>/<user>/<fingerprint>".
  std::string KeyId(std::string_view tenancy, std::string_view user) const;
};
utils::Result<Key> MakeKey(std::string_view passphrase = {});

// One scripted answer.
struct Reply {
  int status = 200;
  std::string file;  // the body's file under the test data folder; empty: `body`
  std::string body;
  httpfake::Headers headers;  // "Content-Type: application/json" is added unless set
  bool drop = false;          // close the connection without answering
  std::optional<size_t> truncate;  // the body cut to this many bytes, sent as a whole answer
                                   // (Content-Length of the cut body): JSON that ends early
  std::optional<size_t> generated_bytes;  // a generated body of this size (httpfake::Answer::Huge)
  bool echo = false;                      // the body echoes the request (httpfake::Answer::Echo)

  Reply() = default;
  Reply(const char* file) : file(file) {}             // NOLINT(google-explicit-constructor)
  Reply(std::string file) : file(std::move(file)) {}  // NOLINT(google-explicit-constructor)

  // 200 (or `status`) with the file's content.
  static Reply File(std::string file, int status = 200);
  // A status with an inline JSON body (none: an OCI error document for the status, e.g.
  // 500 {"code":"InternalServerError","message":...}, 429 {"code":"TooManyRequests",...}).
  static Reply Status(int status, std::string json_body = {});
  // 200 with an inline JSON body.
  static Reply Json(std::string json_body);
  // OCI's error document {"code": code, "message": message}.
  static Reply Error(int status, std::string code, std::string message);
  // 404 {"code":"NotAuthorizedOrNotFound", ...}.
  static Reply NotAuthorizedOrNotFound();
  // A status with an HTML page ("Content-Type: text/html"), as a proxy in front answers.
  static Reply Html(int status, std::string page = {});
  // The connection is closed after the request was read.
  static Reply Drop();
  // `status` with a body of `bytes` generated bytes, made while it is sent.
  static Reply Huge(size_t bytes, int status = 200);
  // `status` with a "text/plain" body echoing the request line, its headers and its body.
  static Reply Echo(int status);

  Reply& Header(std::string name, std::string value);
  // "opc-next-page: <token>".
  Reply& NextPage(std::string token);
  // "Retry-After: <seconds>".
  Reply& RetryAfter(std::string seconds);
  // Only the first `bytes` of the body are sent, as a complete answer.
  Reply& Truncate(size_t bytes);
};

// Which requests of an operation a route answers.
struct Match {
  std::string id;           // the OCID in the path of a Get operation (decoded); empty: any
  std::string compartment;  // the "compartmentId" query value; empty: any
  std::string page;         // the "page" value; empty: only requests without "page"
  bool any_page = false;    // whatever "page" the request carries (or none)
  std::map<std::string, std::string> params;  // further query values that must all be sent
  bool no_query = false;  // only requests without any query (the Oracle-defined policy list)
};

// One request as the stand-in saw it.
struct Seen {
  std::string service;    // "blockstorage"; empty when the path is no known operation
  std::string operation;  // "ListVolumes"
  std::string id;         // a Get operation's OCID from the path, decoded
  std::map<std::string, std::vector<std::string>> query;  // decoded
  httpfake::RecordedRequest request;  // method, target as received, headers
  std::string problem;  // why the signature was refused; empty when it held
  bool matched = false;  // a route, Deny or the empty-list default answered it
  int status = 0;        // the status answered (0: dropped)

  // The first value of a query key.
  std::optional<std::string> Param(std::string_view key) const;
  bool HasParam(std::string_view key) const { return query.count(std::string(key)) > 0; }
};

class Stand {
 public:
  // Listens on 127.0.0.1 with TLS from `ca`'s server certificate. Reply files come from
  // `testdata_dir`. Signatures are verified with `public_pem`; `key_id`, when not empty, must be
  // the signature's keyId.
  static utils::Result<std::unique_ptr<Stand>> Start(std::string testdata_dir,
                                                     const httpfake::TestCa& ca,
                                                     std::string public_pem,
                                                     std::string key_id = {});
  ~Stand();
  Stand(const Stand&) = delete;
  Stand& operator=(const Stand&) = delete;

  // "https://127.0.0.1:<port>" followed by `path` (e.g. a version prefix: Url("/20160918")).
  std::string Url(std::string_view path = "") const;
  int port() const;

  // Replies of `service`'s `operation` for the requests `match` picks: used in turn, the last
  // for every further request. The first route added that matches answers. A reply file that
  // cannot be read is kept in Problems() and answers 500. Unknown service or operation names
  // are kept in Problems() as well.
  void On(std::string service, std::string operation, Match match, std::vector<Reply> replies);
  // A list answered in pages: pages[0] for requests without "page", pages[k] for "page" =
  // PageToken(k + 1); every page but the last gets "opc-next-page: PageToken(k + 2)" (unless it
  // sets one itself). `match.page` and `match.any_page` are ignored.
  void Pages(std::string service, std::string operation, Match match, std::vector<Reply> pages);
  // Every request whose "compartmentId" is `compartment` answers 404 NotAuthorizedOrNotFound,
  // whatever the routes say.
  void Deny(std::string compartment);
  // A list operation that no route answers gets an empty list of its shape ("[]" or
  // {"items":[]}) instead of 404; lookups still get 404.
  void EmptyListsByDefault(bool on = true);
  // Answers every correctly signed request that nothing above answers (no route, no Deny, no
  // empty-list default), in place of the 404; such requests then count as matched. A second
  // call replaces the first.
  void OnAnyRequest(Reply reply);
  // Every request is held this long before it is answered (counted as in flight), so
  // that requests a client sends at once overlap here. Default 0.
  void HoldAnswers(std::chrono::milliseconds hold);

  // Every request, in the order they arrived.
  std::vector<Seen> Requests() const;
  std::vector<Seen> RequestsOf(std::string_view service, std::string_view operation) const;
  // The requests that neither a route, Deny nor the default answered (each got 404).
  std::vector<Seen> Unmatched() const;
  // Refused signatures, unmatched requests, unreadable reply files, unknown operations, as
  // texts. Empty after a clean run.
  std::vector<std::string> Problems() const;
  // The most requests that were being answered at the same time: all of them, and lists only.
  int MaxInFlight() const;
  int MaxListsInFlight() const;

 private:
  Stand() = default;
  httpfake::Answer Handle(const httpfake::RecordedRequest& r);
  httpfake::Answer Make(const Reply& reply);

  struct Route {
    std::string service, operation;
    Match match;
    std::vector<httpfake::Answer> answers;
    std::vector<bool> echoes;  // per answer: made from each request (Reply::echo)
    size_t used = 0;
  };
  std::string testdata_;
  std::string public_pem_;
  std::string key_id_;
  std::unique_ptr<httpfake::Server> server_;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::set<std::string> denied_;
  bool empty_lists_ = false;
  std::optional<httpfake::Answer> any_request_;  // OnAnyRequest's
  bool any_request_echo_ = false;
  std::chrono::milliseconds hold_{0};
  std::vector<Seen> seen_;
  std::vector<std::string> problems_;
  int in_flight_ = 0, lists_in_flight_ = 0, max_in_flight_ = 0, max_lists_in_flight_ = 0;
  int request_ids_ = 0;
};

// The stand-in's own check of a recorded request's OCI signature against `public_pem` (and
// `key_id` when not empty) and of its Host against "127.0.0.1:<port>"; empty when it holds.
std::string CheckSignature(const httpfake::RecordedRequest& r, const std::string& public_pem,
                           const std::string& key_id, int port);

}  // namespace ocifake
