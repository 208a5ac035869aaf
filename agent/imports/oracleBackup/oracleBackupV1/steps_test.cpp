// The OCI importer's steps against the signature-checking stand-in: what each step asks the
// services, the rows it builds from their answers, and how it meets failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/imports/kit/status_error.h"
#include "agent/imports/oracleBackup/oracleBackupV1/client.h"
#include "agent/imports/oracleBackup/oracleBackupV1/oracle_backup.h"
#include "testsupport/importers/oracleBackupV1/testing.h"
#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyBlockStorage/step.h"
#include "agent/imports/oracleBackup/oracleBackupV1/policies/policyDatabaseBackup/step.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionBlockStorage/step.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionDatabaseBackup/step.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionHeatWaveMysql/step.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionOpenSearch/step.h"
#include "agent/imports/oracleBackup/oracleBackupV1/sessions/sessionPsql/step.h"
#include "agent/variables/variables.h"

namespace oracleBackupV1 {
namespace {

using ocifake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kTenancy;
using ::testing::Not;
using testing::OciRun;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr char kProd[] = "ocid1.compartment.oc1..aaaaaaaaprod";
// The window handed to the session sources, in the layout they parse: a space between date and
// time and no zone. The RFC 3339 form of the same instant is refused, as
// UnreadableWindowFailsBeforeAnyRequest checks.
constexpr char kStart[] = "2024-05-01 12:00:00";
constexpr char kEnd[] = "2024-05-02 11:50:00";

// Filters the global log stack by severity 2 and keeps the stack's order. The tests compare the
// whole result, so a message left over from an earlier case would fail them.
std::vector<std::string> Warnings() {
  std::vector<std::string> out;
  for (const auto& log : variables::LogStack) {
    if (log.Severity == 2) out.push_back(log.Message);
  }
  return out;
}

// Builds one compartment as the identity service would return it. The values go into the JSON
// unescaped, so an id or name must hold no quote or backslash. The parent is kTenancy for each of
// them, even for the root itself.
std::string Compartment(const std::string& id, const std::string& name) {
  return R"({"id":")" + id + R"(","compartmentId":")" + kTenancy + R"(","name":")" + name +
         R"(","lifecycleState":"ACTIVE","timeCreated":"2022-06-01T14:03:27.001Z"})";
}

TEST(OciSetup, ListsTheRootThenTheActiveSubtreeOncePerRun) {
  OciRun run;
  run.oci->On("identity", "GetCompartment", {.id = kTenancy},
              {Reply::Json(Compartment(kTenancy, "root"))});
  // The subtree comes in two pages, prod on the first and dev on the second, so the expected id
  // list is complete only if the client follows the page token.
  run.oci->Pages(
      "identity", "ListCompartments", {.compartment = kTenancy},
      {Reply::Json("[" + Compartment(kProd, "prod") + "]"),
       Reply::Json("[" + Compartment("ocid1.compartment.oc1..aaaaaaaadev", "dev") + "]")});
  OracleBackupClient client(run.Api().config, run.resolver);
  for (int pass = 0; pass < 2; ++pass) {  // a second run starts from an empty list
    // Setup runs twice on the same client. Had the second pass appended to the first one's list,
    // it would yield six ids instead of three.
    ASSERT_TRUE(client.Setup()) << pass;
    std::vector<std::string> ids;
    for (const auto& c : client.Compartments()) ids.push_back(c.Id);
    EXPECT_THAT(ids, ElementsAre(kTenancy, kProd, "ocid1.compartment.oc1..aaaaaaaadev"));
  }
  auto lists = run.oci->RequestsOf("identity", "ListCompartments");
  // Two passes of two pages each make four list requests; lists[0] and lists[1] are the two pages
  // of the first pass.
  ASSERT_EQ(lists.size(), 4u);
  // Compared as a whole map, so one extra parameter, such as a page token or a limit on the first
  // request, fails the test too.
  const std::map<std::string, std::vector<std::string>> first = {
      {"compartmentId", {kTenancy}},
      {"compartmentIdInSubtree", {"true"}},
      {"lifecycleState", {"ACTIVE"}}};
  EXPECT_EQ(lists[0].query, first);
  // The second request has to carry the token that leads to page 2.
  EXPECT_EQ(lists[1].Param("page"), ocifake::PageToken(2));
  EXPECT_THAT(run.oci->Problems(), IsEmpty());
}

TEST(OciSetup, FailuresNameTheStepAndHoldNoKey) {
  // A case either scripts a refusing service or spoils the configuration. The script gets both
  // objects and uses the one it needs; want is a part of the error text, not the whole.
  struct Case {
    std::string name;
    std::function<void(OciRun&, Config&)> script;
    std::string want;
  } cases[] = {
      {"401 at the root",
       [](OciRun& r, Config&) {
         r.oci->On("identity", "GetCompartment", {},
                   {Reply::Error(401, "NotAuthenticated",
                                 "The required information to complete "
                                 "authentication was not provided.")});
       },
       "error getting root compartment: GetCompartment failed: status 401 Unauthorized, code "
       "NotAuthenticated: The required information"},
      {"listing refused",
       [](OciRun& r, Config&) {
         // The root lookup has to succeed here, since Setup lists the subtree only after it;
         // otherwise the listing error would never be reached.
         r.oci->On("identity", "GetCompartment", {}, {Reply::Json(Compartment(kTenancy, "root"))});
         r.oci->On("identity", "ListCompartments", {},
                   {Reply::Error(400, "InvalidParameter", "bad compartment")});
       },
       "error listing compartments: ListCompartments failed: status 400 Bad Request, code "
       "InvalidParameter: bad compartment (opc-request-id "},
      {"no region", [](OciRun&, Config& c) { c.Region.clear(); },
       "error creating identity client: an OCI region is required, to get root compartment "
       "information"},
      {"region that is no host label",
       [](OciRun&, Config& c) { c.Region = "us-ashburn-1.evil.example/x"; },
       "invalid OCI region: us-ashburn-1.evil.example/x"},
      {"missing user", [](OciRun&, Config& c) { c.UserOCID.clear(); },
       "tenancy_ocid, user_ocid and fingerprint are required"},
      {"unreadable key",
       [](OciRun&, Config& c) { c.PrivateKey = c.PrivateKey.substr(0, c.PrivateKey.size() / 2); },
       "private key could not be read"},
      {"wrong pass phrase", [](OciRun&, Config& c) { c.PrivateKeyPassword = "wrong"; },
       "private key could not be read"},
      {"encrypted key without pass phrase",
       [](OciRun&, Config& c) { c.PrivateKeyPassword.clear(); }, "private key could not be read"},
  };
  for (const Case& c : cases) {
    // Every case uses an encrypted key. That is what makes the wrong and the missing pass phrase
    // fail, while the cases that leave the key alone still get as far as their own error.
    OciRun run("right pass phrase");  // an encrypted key
    // A copy, so a script can spoil the client's settings while run keeps the intact key that the
    // checks below compare against.
    Config config = run.Api().config;
    c.script(run, config);
    OracleBackupClient client(config, run.resolver);
    auto s = client.Setup();
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().Text(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(s.error().Text(), StartsWith("Error: ")) << c.name;
    // No line of the key's body, whole or cut, is ever quoted.
    EXPECT_THAT(s.error().Text(), Not(HasSubstr(run.key.private_pem.substr(40, 40)))) << c.name;
    // The real pass phrase is "right pass phrase", so this one check catches both a quoted secret
    // and a message that mentions the pass phrase at all.
    EXPECT_THAT(s.error().Text(), Not(HasSubstr("pass phrase"))) << c.name;
  }
}

TEST(OciBlockStoragePolicies, OneRowPerKnownAssignmentAndWarningsForWhatWasLeftOut) {
  OciRun run;
  auto& oci = *run.oci;
  // Lists without a scripted answer come back empty, for example the boot volumes of kTenancy, so
  // only the answers that matter need to be written out below.
  oci.EmptyListsByDefault();
  oci.On(
      "blockstorage", "ListVolumeBackupPolicies", {.compartment = kTenancy},
      {Reply::Json(R"([{"id":"ocid1.volumebackuppolicy.oc1.iad.daily","displayName":"Daily"}])")});
  oci.On("blockstorage", "ListVolumeBackupPolicies", {.compartment = kProd}, {Reply::Json("[]")});
  // The matcher without fields answers the request that names no compartment, which is the
  // Oracle-defined list. The two matchers above take the requests for kTenancy and kProd.
  oci.On("blockstorage", "ListVolumeBackupPolicies", {},
         {Reply::Json(R"([{"id":"ocid1.volumebackuppolicy.oc1..gold","displayName":"gold"}])")});
  oci.On("blockstorage", "ListVolumes", {.compartment = kTenancy},
         {Reply::Json(R"([{"id":"ocid1.volume.oc1.iad.v1","displayName":"data-vol"}])")});
  // Failing volumes in kProd must cost only a warning: data-vol from kTenancy still gets its rows,
  // and the boot volumes of kProd are still listed.
  oci.On("blockstorage", "ListVolumes", {.compartment = kProd},
         {Reply::Error(400, "InvalidParameter", "volumes unavailable")});
  oci.On("blockstorage", "ListBootVolumes", {.compartment = kProd},
         {Reply::Json(R"([{"id":"ocid1.bootvolume.oc1.iad.b1","displayName":"boot-vol"}])")});
  // One volume with three assignments: a1 points to a policy from the Oracle-defined list, a2 to
  // one from the tenancy's own list, and a3 to an id that no list contains. Two rows are expected
  // from the three.
  oci.On(
      "blockstorage", "GetVolumeBackupPolicyAssetAssignment",
      {.params = {{"assetId", "ocid1.volume.oc1.iad.v1"}}},
      {Reply::Json(
          R"([{"id":"a1","assetId":"ocid1.volume.oc1.iad.v1","policyId":"ocid1.volumebackuppolicy.oc1..gold"},
                          {"id":"a2","assetId":"ocid1.volume.oc1.iad.v1","policyId":"ocid1.volumebackuppolicy.oc1.iad.daily"},
                          {"id":"a3","assetId":"ocid1.volume.oc1.iad.v1","policyId":"ocid1.volumebackuppolicy.oc1..unknown"}])")});
  // The boot volume is found but its assignments cannot be read, so boot-vol appears in a warning
  // and in no row.
  oci.On("blockstorage", "GetVolumeBackupPolicyAssetAssignment",
         {.params = {{"assetId", "ocid1.bootvolume.oc1.iad.b1"}}},
         {Reply::Error(400, "InvalidParameter", "no such asset")});

  auto rows = policyBlockStorage::GetPolicies(run.Api(), {kTenancy, kProd});
  ASSERT_TRUE(rows) << rows.error().Text();
  // The policy name is the display name followed by the OCID in brackets, which keeps two policies
  // of the same display name apart.
  EXPECT_THAT(
      *rows,
      ElementsAre(utils::Policy{"gold (ocid1.volumebackuppolicy.oc1..gold)", "data-vol"},
                  utils::Policy{"Daily (ocid1.volumebackuppolicy.oc1.iad.daily)", "data-vol"}));
  // Exactly two warnings, in either order: the volume list of kProd and the assignment lookup of
  // b1. The unknown policy of a3 is dropped without one.
  EXPECT_THAT(
      Warnings(),
      UnorderedElementsAre(
          StartsWith(std::string("error fetching volumes: error fetching data for compartment ") +
                     kProd + ": ListVolumes failed: status 400 Bad Request, code InvalidParameter"),
          StartsWith("error getting policy assignments of ocid1.bootvolume.oc1.iad.b1: error "
                     "fetching data: error getting policy assignments: "
                     "GetVolumeBackupPolicyAssetAssignment failed: status 400")));

  // The Oracle-defined list goes without any query; the compartments' lists ask for 500.
  bool oracleDefined = false;
  // An empty query tells the Oracle-defined request from those for the compartments. The target is
  // checked as well, since a bare question mark would also parse to an empty query.
  for (const auto& seen : oci.RequestsOf("blockstorage", "ListVolumeBackupPolicies")) {
    if (seen.query.empty()) {
      oracleDefined = true;
      EXPECT_EQ(seen.request.target.find('?'), std::string::npos);
    } else {
      EXPECT_EQ(seen.Param("limit"), "500");
    }
  }
  // Without this flag the loop would pass even if the Oracle-defined list had never been
  // requested.
  EXPECT_TRUE(oracleDefined);
  // The assignment lookup is held to a different rule from the policy lists: it sends no limit.
  for (const auto& seen : oci.RequestsOf("blockstorage", "GetVolumeBackupPolicyAssetAssignment")) {
    EXPECT_FALSE(seen.HasParam("limit"));
  }
  EXPECT_THAT(oci.Problems(), IsEmpty());
}

TEST(OciBlockStoragePolicies, PolicyListFailuresEndTheStep) {
  struct Case {
    std::string name;
    // The replies to the two policy lists that vary; the tenancy's own list is empty in both
    // cases, so one reply alone causes the failure.
    Reply oracleDefined, prod;
    std::string want;
  } cases[] = {
      {"Oracle-defined list", Reply::Error(400, "InvalidParameter", "no"), Reply::Json("[]"),
       "error to getting policies: ListVolumeBackupPolicies failed: status 400 Bad Request"},
      {"a compartment's list", Reply::Json("[]"), Reply::Error(400, "InvalidParameter", "no"),
       std::string("error fetching data for compartment ") + kProd +
           ": Error: ListVolumeBackupPolicies failed: status 400 Bad Request"},
  };
  for (const Case& c : cases) {
    OciRun run;
    run.oci->EmptyListsByDefault();
    run.oci->On("blockstorage", "ListVolumeBackupPolicies", {.compartment = kProd}, {c.prod});
    run.oci->On("blockstorage", "ListVolumeBackupPolicies", {.compartment = kTenancy},
                {Reply::Json("[]")});
    run.oci->On("blockstorage", "ListVolumeBackupPolicies", {}, {c.oracleDefined});
    auto rows = policyBlockStorage::GetPolicies(run.Api(), {kTenancy, kProd});
    ASSERT_FALSE(rows) << c.name;
    // The compartment case has a second "Error: " in the middle of its text, because the inner
    // error's full text is embedded there. The expected string includes it on purpose.
    EXPECT_THAT(rows.error().Text(), HasSubstr(c.want)) << c.name;
    // The policies are read before the volumes, so a failed policy list must stop the step before
    // it asks for a single volume.
    EXPECT_TRUE(run.oci->RequestsOf("blockstorage", "ListVolumes").empty()) << c.name;
  }
}

// The client's and the block storage policy step's own errors keep the answer they were made
// from: a caller tells the status by its code (kit::StatusOf), while the text stays the located
// message of the place that failed.
TEST(OciErrors, KeepTheAnswerForStatusOf) {
  struct Case {
    std::string name;
    std::function<void(OciRun&)> script;
    // Returns a plain Status so that Setup and GetPolicies, whose result types differ, fit the
    // same table.
    std::function<utils::Status(OciRun&)> step;
    int status;
    std::string text;  // how the error's text starts
    std::string path;  // where it was located
  } cases[] = {
      {"root compartment",
       [](OciRun& r) {
         r.oci->On("identity", "GetCompartment", {},
                   {Reply::Error(401, "NotAuthenticated", "not authenticated")});
       },
       [](OciRun& r) { return OracleBackupClient(r.Api().config, r.resolver).Setup(); }, 401,
       "Error: error getting root compartment: GetCompartment failed: status 401 Unauthorized",
       "\nPath: imports/oracleBackup/oracleBackupV1/client.cpp:"},
      {"compartment listing",
       [](OciRun& r) {
         // The root has to be answered for the 403 to come from the listing, as in
         // FailuresNameTheStepAndHoldNoKey.
         r.oci->On("identity", "GetCompartment", {}, {Reply::Json(Compartment(kTenancy, "root"))});
         r.oci->On("identity", "ListCompartments", {},
                   {Reply::Error(403, "NotAllowed", "not allowed")});
       },
       [](OciRun& r) { return OracleBackupClient(r.Api().config, r.resolver).Setup(); }, 403,
       "Error: error listing compartments: ListCompartments failed: status 403 Forbidden",
       "\nPath: imports/oracleBackup/oracleBackupV1/client.cpp:"},
      {"Oracle-defined volume backup policies",
       [](OciRun& r) {
         r.oci->On("blockstorage", "ListVolumeBackupPolicies", {},
                   {Reply::Error(400, "InvalidParameter", "no")});
       },
       [](OciRun& r) -> utils::Status {
         // Passes the step's error on as it is and drops the rows, so StatusOf below examines the
         // same error that GetPolicies returned.
         auto rows = policyBlockStorage::GetPolicies(r.Api(), {kTenancy});
         if (!rows) return utils::Fail(rows.error());
         return {};
       },
       400,
       "Error: error to getting policies: ListVolumeBackupPolicies failed: status 400 Bad Request",
       "\nPath: imports/oracleBackup/oracleBackupV1/policies/policyBlockStorage/step.cpp:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OciRun run;
    c.script(run);
    auto s = c.step(run);
    ASSERT_FALSE(s);
    // The code is read from the error itself, not from its text: 401, 403 and 400 must survive the
    // wrapping done by the client and the step.
    EXPECT_EQ(kit::StatusOf(s.error()), c.status);
    EXPECT_THAT(s.error().Text(), StartsWith(c.text));
    // Matched only up to the colon after the file name, so the expectation does not depend on
    // where in that file the error is raised.
    EXPECT_THAT(s.error().Text(), HasSubstr(c.path));
  }
}

TEST(OciDatabasePolicies, OncePerPolicyNamedByDatabaseOrOcid) {
  OciRun run;
  auto& oci = *run.oci;
  // The policy p1 is returned by both compartments and p2 by kProd alone. The shared answer is
  // what tests that p1 is handled once and not once per listing.
  const std::string shared =
      R"({"id":"ocid1.recoveryservicespolicy.oc1..p1","displayName":"Gold 35"})";
  const std::string other =
      R"({"id":"ocid1.recoveryservicespolicy.oc1..p2","displayName":"Bronze"})";
  oci.On("recovery", "ListProtectionPolicies", {.compartment = kTenancy},
         {Reply::Json(R"({"items":[)" + shared + "]}")});
  oci.On("recovery", "ListProtectionPolicies", {.compartment = kProd},
         {Reply::Json(R"({"items":[)" + other + "," + shared + "]}")});
  oci.On("recovery", "ListProtectedDatabases",
         {.compartment = kTenancy,
          .params = {{"protectionPolicyId", "ocid1.recoveryservicespolicy.oc1..p1"}}},
         {Reply::Json(R"({"items":[{"id":"pd1","databaseId":"ocid1.database.oc1..db1"},
                                    {"id":"pd2","databaseId":"ocid1.database.oc1..db2"}]})")});
  oci.On("recovery", "ListProtectedDatabases",
         {.compartment = kProd,
          .params = {{"protectionPolicyId", "ocid1.recoveryservicespolicy.oc1..p1"}}},
         {Reply::Json(R"({"items":[]})")});
  // p2 fails in kProd after it has been given db3 for kTenancy by the general answer below. One
  // failed compartment drops the whole policy, so db3 must not show up in a row.
  oci.On("recovery", "ListProtectedDatabases",
         {.compartment = kProd,
          .params = {{"protectionPolicyId", "ocid1.recoveryservicespolicy.oc1..p2"}}},
         {Reply::Error(400, "InvalidParameter", "cannot list")});
  oci.On("recovery", "ListProtectedDatabases", {},
         {Reply::Json(R"({"items":[{"id":"pd3","databaseId":"ocid1.database.oc1..db3"}]})")});
  oci.On("database", "GetDatabase", {.id = "ocid1.database.oc1..db1"},
         {Reply::Json(R"({"id":"ocid1.database.oc1..db1","dbName":"ORCL"})")});
  // A database that cannot be looked up keeps its row, with the OCID in place of the name. It
  // leaves no warning, as the single expected warning shows.
  oci.On("database", "GetDatabase", {.id = "ocid1.database.oc1..db2"},
         {Reply::NotAuthorizedOrNotFound()});

  auto rows = policyDatabaseBackup::GetPolicies(run.Api(), {kTenancy, kProd});
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_THAT(*rows,
              ElementsAre(utils::Policy{"Gold 35 (ocid1.recoveryservicespolicy.oc1..p1)", "ORCL"},
                          utils::Policy{"Gold 35 (ocid1.recoveryservicespolicy.oc1..p1)",
                                        "ocid1.database.oc1..db2"}));
  // The only warning is for p2. It names the policy first and then the compartment whose list
  // failed.
  EXPECT_THAT(
      Warnings(),
      ElementsAre(StartsWith(
          std::string(
              "error fetching protected databases of Bronze "
              "(ocid1.recoveryservicespolicy.oc1..p2): error fetching data for compartment ") +
          kProd +
          ": error listing protection policies: ListProtectedDatabases failed: status 400")));
  // Two policies times two compartments: p1 and p2, each asked for in kTenancy and in kProd.
  // Handling p1 again when kProd returns it would raise the count to six.
  EXPECT_EQ(oci.RequestsOf("recovery", "ListProtectedDatabases").size(),
            4u);  // p1 once per compartment
  // Neither recovery list may send a page limit or a lifecycle filter, unlike the block storage
  // lists, which ask for 500.
  for (const char* op : {"ListProtectionPolicies", "ListProtectedDatabases"}) {
    for (const auto& seen : oci.RequestsOf("recovery", op)) {
      EXPECT_FALSE(seen.HasParam("limit")) << op;
      EXPECT_FALSE(seen.HasParam("lifecycleState")) << op;
    }
  }
  EXPECT_THAT(oci.Problems(), IsEmpty());
}

TEST(OciDatabasePolicies, PolicyListFailureEndsTheStep) {
  OciRun run;
  run.oci->On("recovery", "ListProtectionPolicies", {.compartment = kProd},
              {Reply::Error(400, "InvalidParameter", "cannot list")});
  run.oci->Deny(kTenancy);  // skipped, no error of its own
  // A failed policy list ends the step, whereas a failed list of protected databases, as in the
  // test above, costs only that policy. The denied tenancy comes first and must not hide the error
  // of kProd.
  auto rows = policyDatabaseBackup::GetPolicies(run.Api(), {kTenancy, kProd});
  ASSERT_FALSE(rows);
  EXPECT_THAT(
      rows.error().Text(),
      HasSubstr(std::string("error fetching protection policies: error fetching data for "
                            "compartment ") +
                kProd + ": error listing protection policies: ListProtectionPolicies failed"));
}

// The five sources, as the run calls them.
using Source = std::function<utils::Result<std::vector<utils::JobSession>>(
    const types::Api&, const types::CompartmentIds&, const std::string&, const std::string&)>;
// This source and the database one take an extra third argument, which the tests leave empty; the
// lambdas hide it so that all five share the Source signature.
const Source kBlockStorage = [](const auto& oc, const auto& ids, const auto& s, const auto& e) {
  return sessionBlockStorage::GetSession(oc, ids, {}, s, e);
};
const Source kDatabase = [](const auto& oc, const auto& ids, const auto& s, const auto& e) {
  return sessionDatabaseBackup::GetSession(oc, ids, {}, s, e);
};
// These three already have the Source signature and need no adapter.
const Source kMySql = sessionHeatWaveMysql::GetSession;
const Source kPsql = sessionPsql::GetSession;
const Source kOpenSearch = sessionOpenSearch::GetSession;

TEST(OciSessionSources, FailingListFailsTheSourceNamingListAndCompartment) {
  // fetching and listing are the two prefixes around the compartment in the error. For mysql the
  // text reads "Error: error fetching mysql backups: error fetching data for compartment", then
  // kProd, then "error listing mysql backups: ListBackups failed".
  struct Case {
    std::string name;
    Source source;
    std::string service, operation;
    std::string fetching, listing;
  } cases[] = {
      {"boot volume backups after volume backups", kBlockStorage, "blockstorage",
       "ListBootVolumeBackups",
       "error fetching boot volume backups: ", "error listing boot volume backups: "},
      {"database", kDatabase, "database", "ListBackups",
       "error fetching database backups: ", "error listing database backups: "},
      {"mysql", kMySql, "mysql", "ListBackups",
       "error fetching mysql backups: ", "error listing mysql backups: "},
      {"psql", kPsql, "psql", "ListBackups",
       "error fetching Psql backups: ", "error listing Psql backups: "},
      {"opensearch", kOpenSearch, "opensearch", "ListOpensearchClusterBackups",
       "error fetching openSearch backups: ", "error listing openSearch backups: "},
  };
  for (const Case& c : cases) {
    OciRun run;
    // kTenancy answers with empty lists, and so do the volume backups in the first case. That
    // leaves the scripted list of kProd as the one failure.
    run.oci->EmptyListsByDefault();
    run.oci->On(c.service, c.operation, {.compartment = kProd},
                {Reply::Error(400, "InvalidParameter", "bad page")});
    auto rows = c.source(run.Api(), {kTenancy, kProd}, kStart, kEnd);
    // One failing compartment fails the whole source, even though kTenancy was read without
    // trouble. No partial rows are returned.
    ASSERT_FALSE(rows) << c.name;
    EXPECT_THAT(rows.error().Text(),
                StartsWith("Error: " + c.fetching + "error fetching data for compartment " + kProd +
                           ": " + c.listing + c.operation +
                           " failed: status 400 Bad Request, code "
                           "InvalidParameter: bad page"))
        << c.name;
  }
}

TEST(OciSessionSources, BackupWhoseAssetLookupFailsIsSkippedWithAWarning) {
  // lookup is the call that turns a backup's asset id into a name. Its failure is treated more
  // mildly than that of a list: it loses one backup, not the source.
  struct Case {
    std::string name;
    Source source;
    std::string service, list, lookup;
    std::string backups;  // two backups in the window: of asset "ok" and of asset "gone"
  } cases[] = {
      {"volume backup", kBlockStorage, "blockstorage", "ListVolumeBackups", "GetVolume",
       R"([{"id":"bk-ok","lifecycleState":"AVAILABLE","timeCreated":"2024-05-01T13:00:00.5Z","volumeId":"ok","sizeInGBs":50,"type":"FULL"},
           {"id":"bk-gone","lifecycleState":"AVAILABLE","timeCreated":"2024-05-01T14:00:00Z","volumeId":"gone","type":"FULL"}])"},
      {"database backup", kDatabase, "database", "ListBackups", "GetDatabase",
       R"([{"id":"bk-ok","databaseId":"ok","type":"FULL","timeStarted":"2024-05-01T13:00:00.5Z","timeEnded":"2024-05-01T13:10:00Z","lifecycleState":"ACTIVE","databaseSizeInGBs":50},
           {"id":"bk-gone","databaseId":"gone","type":"FULL","timeStarted":"2024-05-01T14:00:00Z","timeEnded":"2024-05-01T14:10:00Z","lifecycleState":"ACTIVE"}])"},
      {"mysql backup", kMySql, "mysql", "ListBackups", "GetDbSystem",
       R"([{"id":"bk-ok","timeCreated":"2024-05-01T13:00:00.5Z","lifecycleState":"ACTIVE","backupType":"FULL","dbSystemId":"ok","backupSizeInGBs":50},
           {"id":"bk-gone","timeCreated":"2024-05-01T14:00:00Z","lifecycleState":"ACTIVE","backupType":"FULL","dbSystemId":"gone"}])"},
      {"psql backup", kPsql, "psql", "ListBackups", "GetDbSystem",
       R"({"items":[{"id":"bk-ok","timeCreated":"2024-05-01T13:00:00.5Z","lifecycleState":"ACTIVE","dbSystemId":"ok","backupSize":50},
                    {"id":"bk-gone","timeCreated":"2024-05-01T14:00:00Z","lifecycleState":"ACTIVE","dbSystemId":"gone"}]})"},
  };
  for (const Case& c : cases) {
    OciRun run;
    run.oci->EmptyListsByDefault();
    run.oci->On(c.service, c.list, {.compartment = kTenancy}, {Reply::Json(c.backups)});
    // The answer carries both displayName and dbName, so the same JSON serves volumes, databases
    // and DB systems.
    run.oci->On(c.service, c.lookup, {.id = "ok"},
                {Reply::Json(R"({"id":"ok","displayName":"asset-ok","dbName":"asset-ok"})")});
    run.oci->On(c.service, c.lookup, {.id = "gone"}, {Reply::NotAuthorizedOrNotFound()});
    auto rows = c.source(run.Api(), {kTenancy}, kStart, kEnd);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().Text();
    ASSERT_EQ(rows->size(), 1u) << c.name;
    EXPECT_EQ((*rows)[0].SessionId, "bk-ok") << c.name;
    // 50 in the backup becomes bytes at 1024 to the third power: 50 * 1073741824 = 53687091200.
    // All four sources must agree, although their size fields have different names.
    EXPECT_EQ((*rows)[0].Size, "53687091200") << c.name;
    // 2024-05-01T13:00:00.5Z in Unix seconds; the half second is dropped.
    EXPECT_EQ((*rows)[0].StartTime, 1714568400) << c.name;
    EXPECT_EQ((*rows)[0].Assets, R"([{"name":"asset-ok"}])") << c.name;
    // The warning names the backup and the lookup that failed. Matching the full list also proves
    // that bk-ok left no message.
    EXPECT_THAT(Warnings(), ElementsAre(StartsWith("Backup bk-gone skipped: " + c.lookup +
                                                   " failed: status 404 Not Found, code "
                                                   "NotAuthorizedOrNotFound")))
        << c.name;
    // The backup lists ask for 500 entries per page.
    for (const auto& seen : run.oci->RequestsOf(c.service, c.list)) {
      EXPECT_EQ(seen.Param("limit"), "500") << c.name;
    }
    EXPECT_THAT(run.oci->Problems(), IsEmpty()) << c.name;
  }
}

TEST(OciSessionSources, UnknownLevelIsKeptWithOneWarningPerWordAndKind) {
  OciRun run;
  run.oci->EmptyListsByDefault();
  // The tail shared by the three backups. It has no closing brace, so each string that uses it
  // must add one.
  const std::string snapshot =
      R"("lifecycleState":"AVAILABLE","timeCreated":"2024-05-01T13:00:00Z","type":"SNAPSHOT")";
  run.oci->On("blockstorage", "ListVolumeBackups", {},
              {Reply::Json(R"([{"id":"bk1","volumeId":"v",)" + snapshot +
                           R"(},{"id":"bk2","volumeId":"v",)" + snapshot + "}]")});
  run.oci->On("blockstorage", "ListBootVolumeBackups", {},
              {Reply::Json(R"([{"id":"bk3","bootVolumeId":"b",)" + snapshot + "}]")});
  run.oci->On("blockstorage", "GetVolume", {}, {Reply::Json(R"({"id":"v","displayName":"data"})")});
  run.oci->On("blockstorage", "GetBootVolume", {},
              {Reply::Json(R"({"id":"b","displayName":"boot"})")});
  auto rows = kBlockStorage(run.Api(), {kTenancy}, kStart, kEnd);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& row : *rows) EXPECT_EQ(row.Level, "SNAPSHOT") << row.SessionId;
  // Three backups but two warnings: bk1 and bk2 share the word and the kind, so they are reported
  // once, while bk3 is a boot volume backup and gets its own.
  EXPECT_THAT(Warnings(),
              UnorderedElementsAre("Job level not defined for volumeBackup: SNAPSHOT.",
                                   "Job level not defined for bootVolumeBackup: SNAPSHOT."));
}

// The start is the same instant as kStart but written with T and Z, a layout the sources do not
// accept.
TEST(OciSessionSources, UnreadableWindowFailsBeforeAnyRequest) {
  OciRun run;
  for (const Source& source : {kBlockStorage, kDatabase, kMySql, kPsql, kOpenSearch}) {
    auto rows = source(run.Api(), {kTenancy}, "2024-05-01T12:00:00Z", kEnd);
    ASSERT_FALSE(rows);
    EXPECT_THAT(rows.error().Text(), HasSubstr("error parsing start date: "));
  }
  // One run serves all five sources, so this single check shows that none of them sent a request
  // before parsing its window.
  EXPECT_THAT(run.oci->Requests(), IsEmpty());
}

TEST(OciWindow, ConvertedToUtcWallClock) {
  // The cases cover a plain UTC time, midnight, an offset (17:30 at +02:00 is 15:30 UTC) and a
  // fraction, which is cut and not rounded: 13:50:00.75 gives 13:50:00.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2024-05-01T15:30:00Z", "2024-05-01 15:30:00"},
      {"2024-05-01T00:00:00Z", "2024-05-01 00:00:00"},
      {"2024-05-01T17:30:00+02:00", "2024-05-01 15:30:00"},
      {"2024-05-01T13:50:00.75Z", "2024-05-01 13:50:00"},
  };
  for (const Case& c : cases) {
    auto got = convertDateToApiFormat(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The function's own output layout is not valid input, so converting a date twice fails instead
  // of passing through.
  EXPECT_FALSE(convertDateToApiFormat("2024-05-01 15:30:00"));
}

}  // namespace
}  // namespace oracleBackupV1
