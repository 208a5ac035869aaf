#include "testsupport/importers/oracleBackupV1/ocifake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/imports/kit/signers/ocisig.h"
#include "base/httpclient/client.h"
#include "testsupport/temp/temp.h"

namespace ocifake {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr char kTenancy[] = "ocid1.tenancy.oc1..aaaatenancy";
constexpr char kUser[] = "ocid1.user.oc1..aaaauser";
// Same OCID as kTenancy, because OCI's root compartment is the tenancy itself.
constexpr char kRoot[] = "ocid1.tenancy.oc1..aaaatenancy";
constexpr char kTeam[] = "ocid1.compartment.oc1..aaaateam";
constexpr char kHidden[] = "ocid1.compartment.oc1..aaaahidden";

// Ways to spoil one request. Empty strings and false leave it correct, so a test case sets just
// the one thing it wants refused.
struct Tamper {
  std::string sent_target;  // sent instead of the signed target
  // Being signed as well as sent, a wrong host still gives a signature that verifies, which leaves
  // the Host check as the one to refuse it.
  std::string host;         // sent and signed instead of 127.0.0.1:<port>
  std::string key_id;       // signed with this keyId
  bool unsigned_request = false;
  bool reordered = false;  // headers="host date (request-target)"
};

// A signing client against one stand-in, as the importer talks to it.
struct Fixture {
  temp::Dir dir{"ocifake"};
  httpfake::TestCa ca;
  Key key;
  std::unique_ptr<Stand> oci;
  std::optional<kit::ocisig::PrivateKey> signer;

  // Setup failures throw because gtest's ASSERT macros cannot be used in a constructor; gtest
  // reports the exception as a failure of the test.
  Fixture() {
    auto made_ca = httpfake::TestCa::Create(dir.path());
    if (!made_ca) throw std::runtime_error(made_ca.error().Text());
    ca = *made_ca;
    // With a pass phrase the private PEM is encrypted, so the Load below must be given the same
    // one.
    auto made_key = MakeKey("pass phrase");
    if (!made_key) throw std::runtime_error(made_key.error().Text());
    key = *made_key;
    auto stand = Stand::Start(dir.path(), FilesBeside(ca.ca_file), key.public_pem,
                              key.KeyId(kTenancy, kUser));
    if (!stand) throw std::runtime_error(stand.error().Text());
    oci = std::move(*stand);
    auto loaded = kit::ocisig::PrivateKey::Load(key.private_pem, "pass phrase");
    if (!loaded) throw std::runtime_error(loaded.error().Text());
    signer = *loaded;
  }

  // GET `target` (path and query, as sent), signed unless told otherwise.
  httpclient::Response Get(const std::string& target, const Tamper& t = {}) {
    std::string host = t.host.empty() ? "127.0.0.1:" + std::to_string(oci->port()) : t.host;
    auto sig = kit::ocisig::Sign(
        {.method = "GET", .host = host, .target = target,
         .time = std::chrono::sys_seconds(std::chrono::seconds(1714651200))},
        t.key_id.empty() ? key.KeyId(kTenancy, kUser) : t.key_id, *signer);
    EXPECT_TRUE(sig) << sig.error().Text();
    // Signing has already used `target`; putting another target in the URL only now makes the
    // signature and the request disagree.
    httpclient::Request req{.url = oci->Url(t.sent_target.empty() ? target : t.sent_target)};
    req.headers = {{"Host", host}, {"Date", sig->date}};
    std::string auth = sig->authorization;
    // Only the header list is rewritten and the signature bytes stay. If the signer ever writes
    // this list differently, find() returns npos and replace() throws, so the case cannot pass
    // unnoticed with an unchanged header.
    if (t.reordered) {
      const std::string list = R"(headers="date (request-target) host")";
      auth.replace(auth.find(list), list.size(), "headers=\"host date (request-target)\"");
    }
    if (!t.unsigned_request) req.headers.emplace_back("Authorization", auth);
    httpclient::Client client({.proxy = httpclient::ProxyMode::kDirect,
                               .timeout = std::chrono::seconds(30),
                               .ca_file = ca.ca_file});
    auto resp = client.Do(req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : httpclient::Response{};
  }
};

TEST(OciStand, AnswersSignedRequestsAndRefusesOthers) {
  Fixture f;
  f.oci->On("identity", "GetCompartment", {.id = kRoot},
            {Reply::Json(R"({"id":"ocid1.tenancy.oc1..aaaatenancy","name":"root"})")});
  const std::string target = "/20160918/compartments/ocid1.tenancy.oc1..aaaatenancy";

  auto ok = f.Get(target);
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(ok.body, HasSubstr(R"("name":"root")"));
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  EXPECT_TRUE(ok.Header("opc-request-id").has_value());
  ASSERT_THAT(f.oci->RequestsOf("identity", "GetCompartment"), SizeIs(1));
  EXPECT_EQ(f.oci->RequestsOf("identity", "GetCompartment")[0].id, kRoot);
  EXPECT_THAT(f.oci->Problems(), IsEmpty());

  struct Case {
    const char* name;
    Tamper tamper;
    // Part of the text expected in Seen::problem, which shows that the request was refused for the
    // intended reason and not just with some 401.
    const char* problem;
  } cases[] = {
      {"other path sent", {.sent_target = target + "?x=1"}, "does not verify"},
      {"host without port", {.host = "127.0.0.1"}, "Host is"},
      {"other keyId", {.key_id = "ocid1.tenancy.oc1..x/ocid1.user.oc1..y/00:11"}, "keyId"},
      {"no Authorization", {.unsigned_request = true}, "no Signature"},
      {"headers in another order", {.reordered = true}, "signed headers are"},
  };
  for (const Case& c : cases) {
    auto refused = f.Get(target, c.tamper);
    EXPECT_EQ(refused.status, 401) << c.name;
    EXPECT_THAT(refused.body, HasSubstr(R"("code":"NotAuthenticated")")) << c.name;
    // Get returns only once the answer is in, and nothing else sends requests here, so the last
    // record belongs to this case.
    EXPECT_THAT(f.oci->Requests().back().problem, HasSubstr(c.problem)) << c.name;
  }
  // One problem per refused case and none from the accepted request. The check has to come before
  // the foreign key below, which causes another refusal.
  EXPECT_THAT(f.oci->Problems(), SizeIs(5));

  // A key the stand-in does not know signs nothing it accepts.
  auto other = MakeKey();
  ASSERT_TRUE(other);
  auto other_signer = kit::ocisig::PrivateKey::Load(other->private_pem, "");
  ASSERT_TRUE(other_signer);
  // Get still sends the expected keyId, taken from `key`, so only the signature itself can give
  // this request away.
  f.signer = *other_signer;
  EXPECT_EQ(f.Get(target).status, 401);
}

TEST(OciStand, AnswersPerCompartmentAndPage) {
  Fixture f;
  f.oci->Pages("blockstorage", "ListVolumeBackups", {.compartment = kRoot},
               {Reply::Json(R"([{"id":"b1"}])"), Reply::Json(R"([{"id":"b2"}])")});
  f.oci->On("blockstorage", "ListVolumeBackups", {.compartment = kTeam},
            {Reply::Status(429).RetryAfter("10"), Reply::Json(R"([{"id":"t1"}])")});
  f.oci->On("recovery", "ListProtectedDatabases",
            {.compartment = kTeam, .params = {{"protectionPolicyId", "ocid1.pp.oc1..p"}}},
            {Reply::Html(502), Reply::Json(R"({"items":[{"id":"pd1"}]})").Truncate(12)});
  f.oci->On("mysql", "GetDbSystem", {.id = "ocid1.mysqldbsystem.oc1..a/b"},
            {Reply::NotAuthorizedOrNotFound()});
  f.oci->On("mysql", "ListBackups", {.compartment = kRoot}, {"missing.json"});
  // The first matching route answers, so the narrow one must be added first; the open route after
  // it would also match a request without a query.
  f.oci->On("blockstorage", "ListVolumeBackupPolicies", {.no_query = true}, {Reply::Json("[1]")});
  f.oci->On("blockstorage", "ListVolumeBackupPolicies", {}, {Reply::Json("[2]")});
  f.oci->Deny(kHidden);

  // `rest` is appended as it is, so callers escape values in it themselves, as the page token
  // below needs for its "/", "+" and "=".
  auto q = [](std::string compartment, std::string rest = "") {
    return "?compartmentId=" + httpclient::QueryEscape(compartment) + "&limit=500" + rest;
  };
  auto page1 = f.Get("/20160918/volumeBackups" + q(kRoot));
  EXPECT_EQ(page1.body, R"([{"id":"b1"}])");
  ASSERT_EQ(page1.Header("opc-next-page"), PageToken(2));
  auto page2 = f.Get("/20160918/volumeBackups" + q(kRoot, "&page=" +
                                                   httpclient::QueryEscape(PageToken(2))));
  EXPECT_EQ(page2.body, R"([{"id":"b2"}])");
  EXPECT_FALSE(page2.Header("opc-next-page").has_value());

  auto busy = f.Get("/20160918/volumeBackups" + q(kTeam));
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.Header("Retry-After"), "10");
  EXPECT_THAT(busy.body, HasSubstr(R"("code":"TooManyRequests")"));
  EXPECT_EQ(f.Get("/20160918/volumeBackups" + q(kTeam)).body, R"([{"id":"t1"}])");

  // Recovery lists: the route needs its policy; an HTML page, then JSON that ends early.
  std::string pd = "/20210216/protectedDatabases" + q(kTeam, "&protectionPolicyId=ocid1.pp.oc1..p");
  auto html = f.Get(pd);
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.Header("Content-Type"), "text/html");
  // The 12 bytes kept by Truncate(12) end just after the quote that opens "id".
  EXPECT_EQ(f.Get(pd).body, R"({"items":[{")");

  // A route may ask for no query at all.
  EXPECT_EQ(f.Get("/20160918/volumeBackupPolicies").body, "[1]");
  EXPECT_EQ(f.Get("/20160918/volumeBackupPolicies" + q(kTeam)).body, "[2]");

  // A denied compartment answers every list with OCI's 404 document.
  for (const char* path : {"/20160918/volumes", "/20190415/backups", "/20180828/opensearchClusterBackups"}) {
    auto denied = f.Get(path + q(kHidden));
    EXPECT_EQ(denied.status, 404) << path;
    EXPECT_THAT(denied.body, HasSubstr(R"("code":"NotAuthorizedOrNotFound")")) << path;
  }
  // An escaped OCID in a lookup's path is matched decoded.
  EXPECT_EQ(f.Get("/20190415/dbSystems/ocid1.mysqldbsystem.oc1..a%2Fb").status, 404);
  EXPECT_THAT(f.oci->Unmatched(), IsEmpty());

  // Unscripted lists: 404 and kept, until empty lists of the service's shape are the default.
  EXPECT_EQ(f.Get("/20220915/backups" + q(kTeam)).status, 404);
  ASSERT_THAT(f.oci->Unmatched(), SizeIs(1));
  EXPECT_EQ(f.oci->Unmatched()[0].operation, "ListBackups");
  EXPECT_EQ(f.oci->Unmatched()[0].service, "psql");
  f.oci->EmptyListsByDefault();
  EXPECT_EQ(f.Get("/20220915/backups" + q(kTeam)).body, R"({"items":[]})");
  EXPECT_EQ(f.Get("/20160918/backups" + q(kTeam)).body, "[]");
  EXPECT_EQ(f.Get("/20160918/databases/ocid1.database.oc1..x").status, 404);  // a lookup
  EXPECT_EQ(f.Get("/20160918/nothing" + q(kTeam)).status, 404);

  auto seen = f.oci->RequestsOf("blockstorage", "ListVolumeBackups");
  // Two pages for kRoot, then the 429 and its retry for kTeam, in order of arrival.
  ASSERT_THAT(seen, SizeIs(4));
  EXPECT_EQ(seen[1].Param("page"), PageToken(2));
  EXPECT_EQ(seen[0].Param("compartmentId"), kRoot);
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_EQ(seen[2].status, 429);
  // The database list is told from MySQL's and PostgreSQL's by its version.
  EXPECT_THAT(f.oci->RequestsOf("database", "ListBackups"), SizeIs(1));

  // The route still wins over the empty-list default switched on above, hence 500 and not "[]".
  auto missing = f.Get("/20190415/backups" + q(kRoot));
  EXPECT_EQ(missing.status, 500);
  auto problems = f.oci->Problems();
  // The missing file comes first although it was requested last: it is noted when On() is called,
  // not when the reply is due. Denied and scripted 404s do not appear.
  EXPECT_THAT(problems, ElementsAre(HasSubstr("reply file not found: missing.json"),
                                    HasSubstr("unmatched: GET /20220915/backups"),
                                    HasSubstr("unmatched: GET /20160918/databases/"),
                                    HasSubstr("unmatched: GET /20160918/nothing")));
}

TEST(OciStand, CountsRequestsInFlight) {
  Fixture f;
  f.oci->EmptyListsByDefault();
  f.oci->On("blockstorage", "GetVolume", {}, {Reply::Json("{}")});
  // The hold keeps early requests open until the others arrive; without it the four might be
  // answered one after another and the maximum would vary between runs.
  f.oci->HoldAnswers(std::chrono::milliseconds(500));
  std::vector<std::thread> threads;
  for (const char* c : {kRoot, kTeam, kHidden, "ocid1.compartment.oc1..four"}) {
    // `c` is captured by value because it changes with each turn of the loop; `f` can be a
    // reference since the threads are joined before it goes away.
    threads.emplace_back([&f, c] {
      f.Get("/20160918/volumes?compartmentId=" + httpclient::QueryEscape(c) + "&limit=500");
    });
  }
  for (auto& t : threads) t.join();
  // Sent alone after the join, this lookup overlaps nothing, so both maxima stay at 4.
  f.Get("/20160918/volumes/ocid1.volume.oc1..v");
  EXPECT_EQ(f.oci->MaxListsInFlight(), 4);
  EXPECT_EQ(f.oci->MaxInFlight(), 4);
  EXPECT_THAT(f.oci->Problems(), IsEmpty());
}

}  // namespace
}  // namespace ocifake
