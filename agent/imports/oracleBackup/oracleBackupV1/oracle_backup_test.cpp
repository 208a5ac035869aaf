// One whole run of the OCI importer through the run pipeline, the stand-in hub and the
// signature-checking OCI stand-in replaying a tenancy of three compartments.
#include "agent/imports/oracleBackup/oracleBackupV1/oracle_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testsupport/importer/hostile.h"
#include "testsupport/importers/oracleBackupV1/testing.h"

namespace oracleBackupV1 {
namespace {

using ocifake::Reply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kTenancy;
using testing::OciRun;
using ::testing::UnorderedElementsAreArray;

constexpr char kProd[] = "ocid1.compartment.oc1..aaaaaaaa5prodapps";
// Refused throughout by the script. The run must still ask it for its lists and go on without it.
constexpr char kRestricted[] = "ocid1.compartment.oc1..aaaaaaaa7restricted";
// Stands in both the scripted filter for protected databases and, by its text, in the expected
// policy names.
constexpr char kProtection[] = "ocid1.recoveryservicepolicy.oc1.iad.aaaaaaaagold35";

// The recorded tenancy (testdata/README.md).
void Script(ocifake::Stand& oci) {
  // Lists not scripted below answer empty, so the script names just those that hold records or
  // must be told apart.
  oci.EmptyListsByDefault();
  oci.Deny(kRestricted);
  oci.On("identity", "GetCompartment", {.id = kTenancy}, {"compartment_root.json"});
  oci.On("identity", "ListCompartments", {.compartment = kTenancy}, {"compartments.json"});
  // The same operation is called in two forms: once without any query, for the policies Oracle
  // defines, and once per compartment. Matching on the missing query keeps the two answers apart.
  oci.On("blockstorage", "ListVolumeBackupPolicies", {.no_query = true},
         {"volume_backup_policies_oracle.json"});
  oci.On("blockstorage", "ListVolumeBackupPolicies", {.compartment = kProd},
         {"volume_backup_policies_prod.json"});
  oci.On("blockstorage", "ListVolumes", {.compartment = kTenancy}, {"volumes_root.json"});
  oci.On("blockstorage", "ListVolumes", {.compartment = kProd}, {"volumes_prod.json"});
  // The assignment ties a volume to its policy; this is how "app-data" comes to stand beside the
  // gold policy in the expected rows.
  oci.On("blockstorage", "GetVolumeBackupPolicyAssetAssignment",
         {.params = {{"assetId", "ocid1.volume.oc1.iad.aaaaaaaaappdata"}}},
         {"policy_assignments_app_data.json"});
  oci.On("blockstorage", "GetVolumeBackupPolicyAssetAssignment",
         {.params = {{"assetId", "ocid1.volume.oc1.iad.aaaaaaaadbdata"}}},
         {"policy_assignments_db_data.json"});
  oci.On("blockstorage", "GetVolume", {.id = "ocid1.volume.oc1.iad.aaaaaaaaappdata"},
         {"volume_app_data.json"});
  oci.On("blockstorage", "GetVolume", {.id = "ocid1.volume.oc1.iad.aaaaaaaadbdata"},
         {"volume_db_data.json"});
  // The backup of this volume is listed but its asset lookup fails, which must cost that one
  // backup and a warning, not the run.
  oci.On("blockstorage", "GetVolume", {.id = "ocid1.volume.oc1.iad.aaaaaaaadeleted"},
         {Reply::NotAuthorizedOrNotFound()});
  // The second page is reached just by sending back the token of the first, which the test checks
  // on the wire further down.
  oci.Pages("blockstorage", "ListVolumeBackups", {.compartment = kTenancy},
            {"volume_backups_root_page1.json", "volume_backups_root_page2.json"});
  oci.On("blockstorage", "ListVolumeBackups", {.compartment = kProd}, {"volume_backups_prod.json"});
  // Both compartments get the same recorded answer, so one protection policy arrives twice. It
  // must be walked once: three protected-database requests, one for each compartment, where a walk
  // for each copy would make six.
  oci.On("recovery", "ListProtectionPolicies", {.compartment = kTenancy},
         {"protection_policies.json"});
  oci.On("recovery", "ListProtectionPolicies", {.compartment = kProd},
         {"protection_policies.json"});
  oci.On("recovery", "ListProtectedDatabases",
         {.compartment = kTenancy, .params = {{"protectionPolicyId", kProtection}}},
         {"protected_databases_root.json"});
  oci.On("database", "GetDatabase", {.id = "ocid1.database.oc1.iad.aaaaaaaasales"},
         {"database_sales.json"});
  // With the database unreadable, its policy row is kept and carries the database's identifier in
  // place of a name.
  oci.On("database", "GetDatabase", {.id = "ocid1.database.oc1.iad.aaaaaaaahr"},
         {Reply::NotAuthorizedOrNotFound()});
  oci.On("database", "ListBackups", {.compartment = kTenancy}, {"database_backups_root.json"});
  oci.On("mysql", "ListBackups", {.compartment = kProd}, {"mysql_backups_prod.json"});
  oci.On("mysql", "GetDbSystem", {.id = "ocid1.mysqldbsystem.oc1.iad.aaaaaaaaorders"},
         {"mysql_db_system.json"});
  oci.On("psql", "ListBackups", {.compartment = kTenancy}, {"psql_backups_root.json"});
  oci.On("psql", "GetDbSystem", {.id = "ocid1.postgresqldbsystem.oc1.iad.aaaaaaaaanalytics"},
         {"psql_db_system.json"});
  oci.On("opensearch", "ListOpensearchClusterBackups", {.compartment = kProd},
         {"opensearch_backups_prod.json"});
}

// Takes the identifier first so the expected rows read well, and moves it to its place in the
// record. Type, the JSON asset list and the empty logs are filled in alike for each row.
utils::JobSession Session(std::string id, std::string policy, std::string status, int64_t start,
                          int64_t end, std::string size, std::string level, int64_t expiration,
                          std::string asset) {
  return utils::JobSession{std::move(policy),
                           std::move(status),
                           start,
                           end,
                           std::move(size),
                           std::move(id),
                           std::move(level),
                           expiration,
                           "backup",
                           R"([{"name":")" + asset + R"("}])",
                           ""};
}

TEST(OciRun, DeliversPoliciesAndSessionsOfTheWindow) {
  OciRun run;
  Script(*run.oci);
  // Sets the start of the window. This instant is 1714557600, the very start time of the
  // "windowstart" backup below, so that row shows that the lower bound is inclusive.
  run.h.ResumeDate("2024-05-01T10:00:00Z");
  importertest::Outcome out = run.h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_THAT(run.oci->Problems(), IsEmpty());

  const std::string gold = "gold (ocid1.volumebackuppolicy.oc1..aaaaaaaagoldpolicy)";
  const std::string nightly = "nightly-app (ocid1.volumebackuppolicy.oc1.iad.aaaaaaaanightlyapp)";
  const std::string gold35 = "Gold 35 days (ocid1.recoveryservicepolicy.oc1.iad.aaaaaaaagold35)";
  EXPECT_THAT(out.policies, UnorderedElementsAreArray(std::vector<utils::Policy>{
                                {gold, "app-data"},
                                {nightly, "db-data"},
                                {gold35, "SALES"},
                                {gold35, "ocid1.database.oc1.iad.aaaaaaaahr"}}));
  // Times are Unix seconds and sizes are bytes. The expiry counts from the start: 1717149600 -
  // 1714557600 is 2592000, or 30 days, and the MySQL row's 604800 is 7 days. The faulty backup has
  // no expiry and gives 0. The database backup alone has an end apart from its start, 1532 seconds
  // later. Order is not compared.
  EXPECT_THAT(
      out.job_sessions,
      UnorderedElementsAreArray(std::vector<utils::JobSession>{
          Session("ocid1.volumebackup.oc1.iad.aaaaaaaawindowstart", gold, "AVAILABLE", 1714557600,
                  1714557600, "53687091200", "incremental", 1717149600, "app-data"),
          Session("ocid1.volumebackup.oc1.iad.aaaaaaaafaulty", gold, "FAULTY", 1714588212,
                  1714588212, "21474836480", "full", 0, "app-data"),
          Session("ocid1.volumebackup.oc1.iad.aaaaaaaadbdatanightly", nightly, "AVAILABLE",
                  1714611605, 1714611605, "107374182400", "full", 1717203605, "db-data"),
          Session("ocid1.dbbackup.oc1.iad.aaaaaaaasalesvirtualfull", gold35, "ACTIVE", 1714601730,
                  1714603262, "1610612736", "full", 1717193730, "SALES"),
          Session("ocid1.mysqlbackup.oc1.iad.aaaaaaaaorders0501", "orders-mysql", "ACTIVE",
                  1714604741, 1714604741, "8589934592", "incremental", 1715209541, "orders-mysql"),
          Session("ocid1.postgresqlbackup.oc1.iad.aaaaaaaaanalytics0502", "analytics-pg", "ACTIVE",
                  1714615809, 1714615809, "12884901888", "full", 1715825409, "analytics-pg"),
          Session("ocid1.opensearchclusterbackup.oc1.iad.aaaaaaaalogs0502", "logs-search", "ACTIVE",
                  1714625100, 1714625100, "2415919104", "full", 1715834700, "logs-search"),
      }));
  EXPECT_THAT(out.restores, IsEmpty());
  EXPECT_EQ(out.uploads, 1);

  // The report tells of the backup whose volume is gone, and the run counts as one with a warning.
  std::vector<std::string> warnings;
  // Severity 2 is where warnings recorded during the run arrive.
  for (const auto& m : out.messages) {
    if (m.Severity == 2) warnings.push_back(m.Message);
  }
  EXPECT_THAT(warnings, Contains(HasSubstr("Backup ocid1.volumebackup.oc1.iad.aaaaaaaaofdeleted "
                                           "skipped: GetVolume failed: status 404 Not Found, code "
                                           "NotAuthorizedOrNotFound")));
  EXPECT_EQ(out.status, 2);

  // What went over the wire: every request signed as received, "limit=500" exactly on the
  // paged listings of compartments, the walk's token sent back, no more than eight lists at once.
  const std::set<std::string> limited = {"blockstorage ListVolumes",
                                         "blockstorage ListBootVolumes",
                                         "blockstorage ListVolumeGroups",
                                         "blockstorage ListVolumeBackups",
                                         "blockstorage ListBootVolumeBackups",
                                         "blockstorage ListVolumeGroupBackups",
                                         "database ListBackups",
                                         "mysql ListBackups",
                                         "psql ListBackups",
                                         "opensearch ListOpensearchClusterBackups"};
  // Held as an optional so that a request without the parameter compares unequal and fails the
  // check.
  const std::optional<std::string> kLimit = "500";
  std::set<std::string> listedCompartments;
  int oracleDefined = 0;
  for (const auto& seen : run.oci->Requests()) {
    const std::string op = seen.service + " " + seen.operation;
    EXPECT_EQ(seen.problem, "") << op;
    EXPECT_EQ(seen.request.method, "GET") << op;
    // Has to be tested before the branch below, which takes the same operation in its
    // per-compartment form and demands a limit.
    if (op == "blockstorage ListVolumeBackupPolicies" && seen.query.empty()) {
      ++oracleDefined;
      // The target must not even end in a bare question mark.
      EXPECT_EQ(seen.request.target.find('?'), std::string::npos);
    } else if (op == "blockstorage ListVolumeBackupPolicies" || limited.count(op) > 0) {
      EXPECT_EQ(seen.Param("limit"), kLimit) << op;
      listedCompartments.insert(seen.Param("compartmentId").value_or(""));
    } else {
      // Covers the lookups by identifier, the compartment listing and the recovery service's
      // lists.
      EXPECT_FALSE(seen.HasParam("limit")) << op;
    }
  }
  EXPECT_EQ(oracleDefined, 1);
  // The refused compartment is in the set as well: it is skipped on its answer, not left out
  // beforehand.
  EXPECT_EQ(listedCompartments, (std::set<std::string>{kTenancy, kProd, kRestricted}));
  auto compartments = run.oci->RequestsOf("identity", "ListCompartments");
  // An assertion that stops the test, since the next check reads the first element.
  ASSERT_EQ(compartments.size(), 1u);
  // The whole query is compared, so an extra parameter such as a limit or a page fails too.
  EXPECT_EQ(compartments[0].query,
            (std::map<std::string, std::vector<std::string>>{{"compartmentId", {kTenancy}},
                                                             {"compartmentIdInSubtree", {"true"}},
                                                             {"lifecycleState", {"ACTIVE"}}}));
  // The pages asked for in the root compartment, in order of arrival; "-" stands for a request
  // without a token. Other compartments are left out, as their requests may fall in between.
  std::vector<std::string> rootPages;
  for (const auto& seen : run.oci->RequestsOf("blockstorage", "ListVolumeBackups")) {
    if (seen.Param("compartmentId") == kTenancy)
      rootPages.push_back(seen.Param("page").value_or("-"));
  }
  EXPECT_EQ(rootPages, (std::vector<std::string>{"-", ocifake::PageToken(2)}));
  // The protection policy listed by two compartments is walked once over the compartments.
  EXPECT_EQ(run.oci->RequestsOf("recovery", "ListProtectedDatabases").size(), 3u);
  // An upper bound alone; that lists do overlap is shown by the test with twenty compartments.
  EXPECT_LE(run.oci->MaxListsInFlight(), 8);
}

TEST(OciRun, TwentyCompartmentsAreListedAtMostEightAtOnce) {
  OciRun run;
  std::string subtree = "[";
  // Makes c1 to c19, which with the root compartment gives twenty. The comma goes before each
  // entry but the first, to keep the array valid JSON.
  for (int i = 1; i < 20; ++i) {
    subtree += (i > 1 ? "," : "") + std::string(R"({"id":"ocid1.compartment.oc1..c)") +
               std::to_string(i) + R"(","lifecycleState":"ACTIVE"})";
  }
  run.oci->EmptyListsByDefault();
  // Holding each answer for 20 milliseconds keeps requests open long enough to overlap. With
  // instant answers, a parallel walk could look like a serial one and fail the check for more than
  // one in flight.
  run.oci->HoldAnswers(std::chrono::milliseconds(20));
  run.oci->On("identity", "GetCompartment", {.id = kTenancy}, {"compartment_root.json"});
  run.oci->On("identity", "ListCompartments", {}, {Reply::Json(subtree + "]")});
  importertest::Outcome out = run.h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  // One request for each compartment, so the limit on lists at once loses none of them.
  EXPECT_EQ(run.oci->RequestsOf("mysql", "ListBackups").size(), 20u);
  EXPECT_LE(run.oci->MaxListsInFlight(), 8);
  EXPECT_GT(run.oci->MaxListsInFlight(), 1);  // the compartments are walked side by side
  EXPECT_THAT(run.oci->Problems(), IsEmpty());
}

// A service that echoes whatever it is sent (a gateway or a debugging proxy): the request's
// signature comes back, and nothing that leaves the agent may show the key it was made with or
// the key's pass phrase.
TEST(OciRun, EchoedRequestsShowNoKey) {
  for (int status : {400, 401}) {
    SCOPED_TRACE(status);
    OciRun run("key pass phrase");
    // Every request is echoed, so the run already ends at its first lookup, the root compartment.
    run.oci->OnAnyRequest(Reply::Echo(status));
    importertest::Outcome out = run.h.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    EXPECT_THAT(out.error, HasSubstr("GetCompartment failed: status " + std::to_string(status)));
    // Searches for the whole PEM text and the pass phrase; the echoed signature is not among the
    // texts looked for.
    EXPECT_THAT(importertest::Leaks(run.h, out, {run.key.private_pem, run.passphrase}), IsEmpty());
    EXPECT_THAT(run.oci->Problems(), IsEmpty());
  }
}

// One listing answered past the bound ends the first connection's run; the second connection
// of the pass is read, delivered and reported as usual.
TEST(OciRun, AnAnswerPastTheBoundEndsOnlyThatConnectionsRun) {
  // The bound is 64 << 10, or 65536 bytes, the number the error text below must name.
  OciRun run("", 64 << 10);
  // The replies are used up in turn: the first connection gets 1048576 bytes, sixteen times the
  // bound, and the second gets the recorded list. This has to come before the common script, which
  // answers the same request and would otherwise be expected to serve it.
  run.oci->On("identity", "ListCompartments", {.compartment = kTenancy},
              {Reply::Huge(1 << 20), "compartments.json"});
  Script(*run.oci);
  run.h.ResumeDate("2024-05-01T10:00:00Z");
  const repositories::ToolSetting second = importertest::AddConnection(run.h);
  importertest::Outcome out = run.h.Run({run.h.Connection(), second});
  EXPECT_THAT(out.printed, HasSubstr("ListCompartments failed: answer from " +
                                     run.oci->Url("/20160918/compartments") +
                                     " is larger than the bound of 65536 bytes"));
  // The pass counts as succeeded although its first connection failed. The one upload, with the
  // same four policies and seven sessions as a run on its own, is the second connection's.
  EXPECT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_EQ(out.policies.size(), 4u);
  EXPECT_EQ(out.job_sessions.size(), 7u);
  std::vector<std::string> reported;
  // Picks the log reports out of all calls to the hub: the failed connection must report as well,
  // and before the second.
  for (const auto& r : out.hub) {
    if (r.call == hub::Call::kLogs) reported.push_back(r.connection_id);
  }
  EXPECT_THAT(reported, ::testing::ElementsAre("conn 1", "conn 2"));
  // Past the bound is not a failure that sending again mends.
  EXPECT_EQ(run.oci->RequestsOf("identity", "ListCompartments").size(), 2u);
}

TEST(OciRun, UnreadableWindowEndsTheRunBeforeAnyRequest) {
  OciRun run;
  bool called = false;
  // Calls the importer directly, without the run pipeline. The start has a space where RFC 3339
  // needs a "T" and lacks a zone, while the end is valid. Empty settings do no harm here, because
  // the window is parsed before they are read.
  auto status = OracleBackup(run.resolver)
                    .Execute({}, {}, "2024-05-01 10:00:00", "2024-05-02T11:50:00Z", utils::Zone(),
                             [&](const auto&, const auto&, const auto&) -> utils::Status {
                               called = true;
                               return {};
                             });
  // Stops the test if the call succeeded; the checks after it show that neither the delivery
  // callback nor the service was reached.
  ASSERT_FALSE(status);
  EXPECT_FALSE(called);
  EXPECT_THAT(run.oci->Requests(), IsEmpty());
}

}  // namespace
}  // namespace oracleBackupV1
