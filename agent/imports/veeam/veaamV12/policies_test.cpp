// Policies: asset names, tape sources, worker targets and the policy and asset pairs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/imports/veeam/veaamV12/client.h"
#include "testsupport/fakesql/fakesql.h"
#include "testsupport/importers/veeamV12/testing.h"

namespace veeamV12 {

void PrintTo(const policyItem& p, std::ostream* os) {
  *os << "(" << p.PolicyName << ", " << p.AssetName << ")";
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

TEST(ShareObjectTransformerTest, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\\srv01\share\dir)", "srv01"},
      {"nas01:/export/vol1", "nas01"},
      {R"(C:\Data)", "C"},
      {"fs01", "fs01"},
      {R"(\\fs01\data)", "fs01"},
      {"https://host/x", "httpshost"},
      {":///x", ""},
      {"a///b", "a"},
      {"a:::b", "ab"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shareObjectTransformer(in), want) << in;
}

class ResolveAssetNameTest : public testing::VeeamTest {};

TEST_F(ResolveAssetNameTest, Cases) {
  struct Case {
    std::uint32_t jobType, objectType;
    std::string asset, host, want;
  };
  const std::vector<Case> cases = {
      {51, 5, "data share", R"(\\fs01\data)", "fs01"},        // copy: the host's server
      {0, 5, "data share", R"(\\fs01\data)", "data share"},   // backup keeps the object's name
      {51, 1, "data share", R"(\\fs01\data)", "data share"},  // not a share object
      {13000, 2, R"(\\nas02\vol)", "", "nas02"},              // NAS, no host: the asset's server
      {24, 8, "x", "nas03:/export", "nas03"},                 // tape
      {0, 1, "This server", "esx01", "VBR01"},
      {0, 1, "localhost", "", "VBR01"},
      {0, 1, "THIS SERVER", "", "THIS SERVER"},
      {51, 5, "s", "This server", "VBR01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveAssetName(c.jobType, c.objectType, c.asset, c.host, "VBR01"), c.want)
        << c.jobType << " " << c.objectType << " " << c.asset;
  }
  EXPECT_THAT(Warnings(), IsEmpty());
  // The job type is asked about only for share objects.
  EXPECT_EQ(resolveAssetName(4, 1, "vm", "h", "VBR01"), "vm");
  EXPECT_THAT(Warnings(), IsEmpty());
  EXPECT_EQ(resolveAssetName(4, 3, "vm", "h", "VBR01"), "vm");
  EXPECT_EQ(resolveAssetName(4, 3, "vm", "h", "VBR01"), "vm");
  EXPECT_THAT(Warnings(), ElementsAre("Job type not defined: 4"));
}

TEST(PolicyPairsTest, Cases) {
  struct Entry {
    std::string name;
    std::vector<std::string> assets;
  };
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::vector<policyItem> want;
  };
  const std::vector<Case> cases = {
      {"no assets", {{"Job", {}}}, {{"Job", ""}}},
      {"plain", {{"Daily", {"vm1", "vm2"}}}, {{"Daily", "vm1"}, {"Daily", "vm2"}}},
      {"one level of policies",
       {{"Tape", {"Daily", "Weekly"}}, {"Daily", {"vm1", "Tape"}}},
       {{"Tape", "vm1"},
        {"Tape", "Tape"},
        {"Tape", "Weekly"},
        {"Daily", "vm1"},
        {"Daily", "Daily"},
        {"Daily", "Weekly"}}},
      {"naming itself", {{"Self", {"Self", "vm9"}}}, {{"Self", "Self"}, {"Self", "vm9"}}},
      {"named policy without assets gives nothing",
       {{"Tape", {"Empty", "vm3"}}, {"Empty", {}}},
       {{"Tape", "vm3"}, {"Empty", ""}}},
      {"pairs, not joined texts", {{"ab", {"c"}}, {"a", {"bc"}}}, {{"ab", "c"}, {"a", "bc"}}},
      {"repeats dropped", {{"P", {"Q", "vm1"}}, {"Q", {"vm1"}}}, {{"P", "vm1"}, {"Q", "vm1"}}},
      {"two entries of one name",
       {{"D", {"x"}}, {"D", {"y"}}, {"T", {"D"}}},
       {{"D", "x"}, {"D", "y"}, {"T", "x"}, {"T", "y"}}},
  };
  for (const auto& c : cases) {
    PoliciesMap map;
    int n = 0;
    for (const auto& e : c.entries) {
      map.add("job-" + std::to_string(n++), policyMap{.PolicyName = e.name, .AssetName = e.assets});
    }
    EXPECT_EQ(getAssetsInsidePoliciesAndFormatPolicies(map), c.want) << c.what;
  }
}

// The jobs of the PostgreSQL fixture.
constexpr char kJobs[] = R"(
INSERT INTO hosts (id, name) VALUES ('6745a759-2205-4cd2-b172-8ec8f7e60ef8', 'vbr');
INSERT INTO fileservers (id, host_id, name) VALUES ('f0000000-0000-4000-8000-000000000001', '6745a759-2205-4cd2-b172-8ec8f7e60ef8', 'VBR01');
INSERT INTO bjobs (id, name, type, parent_job_id, policy_job_id, created_by, target_file) VALUES
  ('b0000000-0000-4000-8000-000000000001', 'Daily', 0, NULL, NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000002', 'Weekly', 0, 'b0000000-0000-4000-8000-000000000001', NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000003', 'Tape weekly', 28, NULL, NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000004', 'Empty job', 0, NULL, NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000005', 'Copy', 65, NULL, NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000051', 'Copy worker 1', 63, NULL, 'b0000000-0000-4000-8000-000000000005', 'admin', 'Copy\Daily (repo-a)'),
  ('b0000000-0000-4000-8000-000000000052', 'Copy worker 2', 63, NULL, 'b0000000-0000-4000-8000-000000000005', 'admin', 'Copy\Daily (repo-b)'),
  ('b0000000-0000-4000-8000-000000000053', 'Copy worker 3', 63, NULL, 'b0000000-0000-4000-8000-000000000005', 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000006', 'Share copy', 51, NULL, NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000007', 'Share backup', 0, NULL, NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000008', 'Local', 0, NULL, NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000009', 'File tape', 24, NULL, NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000010', 'File tape empty', 24, NULL, NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000011', 'ab', 0, NULL, NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000012', 'a', 0, NULL, NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000013', 'Self', 0, NULL, NULL, 'admin', NULL),
  ('b0000000-0000-4000-8000-000000000014', 'Configuration backup', 100, NULL, NULL, 'SYSTEM', NULL);
INSERT INTO "wmiserver.objectsinjobsview" (id, job_id, obj_name, host_name, obj_type) VALUES
  ('c0000000-0000-4000-8000-000000000001', 'b0000000-0000-4000-8000-000000000001', 'vm1', 'esx01', 1),
  ('c0000000-0000-4000-8000-000000000002', 'b0000000-0000-4000-8000-000000000001', 'vm2', 'esx01', 1),
  ('c0000000-0000-4000-8000-000000000003', 'b0000000-0000-4000-8000-000000000002', 'vm7', 'esx01', 1),
  ('c0000000-0000-4000-8000-000000000006', 'b0000000-0000-4000-8000-000000000006', 'data share', '\\fs01\data', 5),
  ('c0000000-0000-4000-8000-000000000007', 'b0000000-0000-4000-8000-000000000007', 'data share', '\\fs01\data', 5),
  ('c0000000-0000-4000-8000-000000000008', 'b0000000-0000-4000-8000-000000000008', 'This server', 'vbr', 1),
  ('c0000000-0000-4000-8000-000000000009', 'b0000000-0000-4000-8000-000000000008', 'THIS SERVER', 'vbr', 1),
  ('c0000000-0000-4000-8000-000000000011', 'b0000000-0000-4000-8000-000000000011', 'c', NULL, NULL),
  ('c0000000-0000-4000-8000-000000000012', 'b0000000-0000-4000-8000-000000000012', 'bc', NULL, NULL),
  ('c0000000-0000-4000-8000-000000000013', 'b0000000-0000-4000-8000-000000000013', 'Self', 'esx01', 1),
  ('c0000000-0000-4000-8000-000000000014', 'b0000000-0000-4000-8000-000000000013', 'vm9', 'esx01', 1);
INSERT INTO linkedjobs (id, job_id, linked_job_id) VALUES
  ('d0000000-0000-4000-8000-000000000001', 'b0000000-0000-4000-8000-000000000003', 'b0000000-0000-4000-8000-000000000001'),
  ('d0000000-0000-4000-8000-000000000002', 'b0000000-0000-4000-8000-000000000003', 'b0000000-0000-4000-8000-000000000002');
INSERT INTO linkedbackuprepositories (id, job_id, linked_backup_repository_id) VALUES
  ('d1000000-0000-4000-8000-000000000001', 'b0000000-0000-4000-8000-000000000003', 'e0000000-0000-4000-8000-000000000001');
INSERT INTO "backup.model.backups" (id, repository_id, job_name, is_child) VALUES
  ('d2000000-0000-4000-8000-000000000001', 'e0000000-0000-4000-8000-000000000001', 'Daily', false),
  ('d2000000-0000-4000-8000-000000000002', 'e0000000-0000-4000-8000-000000000001', 'Offsite', false),
  ('d2000000-0000-4000-8000-000000000003', 'e0000000-0000-4000-8000-000000000001', 'Child', true),
  ('d2000000-0000-4000-8000-000000000004', 'e0000000-0000-4000-8000-000000000002', 'Elsewhere', false);
INSERT INTO "tape.jobs" (id, name, options) VALUES
  ('b0000000-0000-4000-8000-000000000009', 'File tape', '<TapeJobOptions><Selection><BackupSelectionBase><HostId>a0000000-0000-4000-8000-000000000002</HostId></BackupSelectionBase><BackupSelectionBase><HostId>a0000000-0000-4000-8000-000000000001</HostId></BackupSelectionBase></Selection></TapeJobOptions>'),
  ('b0000000-0000-4000-8000-000000000010', 'File tape empty', '<TapeJobOptions><Selection></Selection></TapeJobOptions>');
INSERT INTO "tape.hosts" (id, name) VALUES
  ('a0000000-0000-4000-8000-000000000001', 'fs03'),
  ('a0000000-0000-4000-8000-000000000002', '\\nas02\share'),
  ('a0000000-0000-4000-8000-000000000003', 'unused');
)";

const std::vector<policyItem> kWantPolicies = {
    {"Daily", "vm1"},
    {"Daily", "vm2"},
    {"Tape weekly", "vm1"},
    {"Tape weekly", "vm2"},
    {"Tape weekly", "Weekly"},
    {"Tape weekly", "Offsite"},
    {"Empty job", ""},
    {"Copy", R"(Copy\Daily (repo-a))"},
    {"Copy", R"(Copy\Daily (repo-b))"},
    {"Copy", ""},
    {"Share copy", "fs01"},
    {"Share backup", "data share"},
    {"Local", "VBR01"},
    {"Local", "THIS SERVER"},
    {"File tape", "fs03"},
    {"File tape", "nas02"},
    {"ab", "c"},
    {"a", "bc"},
    {"Self", "Self"},
    {"Self", "vm9"},
};

class PoliciesPgTest : public testing::VeeamPgTest {};

TEST_F(PoliciesPgTest, PairsOfTheFixture) {
  Load(kJobs);
  VeeamClient client = Connected();
  ASSERT_TRUE(client.GetMainHost());
  auto got = client.GetPolicies();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(*got, UnorderedElementsAreArray(kWantPolicies));
  // The table of root jobs keeps the types the session step walks by.
  std::vector<std::string> roots;
  for (const auto& [id, entry] : client.Policies().entries()) {
    roots.push_back(entry->PolicyName + "/" + std::to_string(entry->PolicyType));
  }
  EXPECT_THAT(roots, ::testing::UnorderedElementsAre(
                         "Daily/0", "Tape weekly/28", "Empty job/0", "Copy/65", "Share copy/51",
                         "Share backup/0", "Local/0", "File tape/24", "ab/0", "a/0", "Self/0"));
  // A second read starts afresh.
  auto again = client.GetPolicies();
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, UnorderedElementsAreArray(kWantPolicies));
}

TEST_F(PoliciesPgTest, WorkerStatementErrorIsTheDriversAndTapeErrorsAreLocated) {
  Load(kJobs);
  Load(R"(ALTER TABLE bjobs RENAME COLUMN target_file TO target_path)");
  VeeamClient client = Connected();
  auto got = client.GetPolicies();
  Load(R"(ALTER TABLE bjobs RENAME COLUMN target_path TO target_file)");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("target_file"));
  EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr("Path:")));

  Load(
      R"(UPDATE "tape.jobs" SET options = '<TapeJobOptions><Selection><BackupSelectionBase><HostId>not-an-id</HostId></BackupSelectionBase></Selection></TapeJobOptions>' WHERE name = 'File tape')");
  got = client.GetPolicies();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("Error: "));
  EXPECT_THAT(got.error().Text(), HasSubstr("uuid"));
  EXPECT_THAT(got.error().Text(), HasSubstr("Path: imports/veeam/veaamV12/policies.cpp:"));
}

class PoliciesSqlServerTest : public testing::VeeamTest {
 protected:
  VeeamClient Client(fakesql::FakeSQLDriver& fake) {
    use_.reset();
    use_ = std::make_unique<sqlDrivers::ScopedDriverFactory>(
        [&fake](std::string_view) -> utils::Result<sqlDrivers::DriverPtr> {
          return sqlDrivers::DriverPtr(fake.Share());
        });
    auto config = ReadConfig(testing::SqlServerSettings());
    EXPECT_TRUE(config);
    VeeamClient client = GetClient(*config);
    EXPECT_TRUE(client.Setup());
    return client;
  }
  std::unique_ptr<sqlDrivers::ScopedDriverFactory> use_;
};

TEST_F(PoliciesSqlServerTest, TapeLookupsBindEveryId) {
  const std::string tape = "B0000000-0000-4000-8000-000000000003";
  const std::string fileTape = "B0000000-0000-4000-8000-000000000009";
  const std::string repository = "E0000000-0000-4000-8000-000000000001";
  fakesql::FakeSQLDriver fake;
  fake.OnStatement(
      testing::Testdata("mssql/policies.sql"),
      {.columns = {"session_id", "policy_name", "asset", "host_name", "job_type", "obj_type"},
       .rows = {{tape, std::string("Tape weekly"), driver::Null, driver::Null, int64_t{28},
                 driver::Null},
                {fileTape, std::string("File tape"), driver::Null, driver::Null, int64_t{24},
                 driver::Null}}});
  fake.OnStatement(
      testing::Testdata("mssql/linked_jobs.sql"), {driver::Value(tape)},
      {.columns = {"name"}, .rows = {{std::string("Daily")}, {std::string("O'Brien's")}}});
  fake.OnStatement(testing::Testdata("mssql/linked_repositories.sql"), {driver::Value(tape)},
                   {.columns = {"repository_id"}, .rows = {{repository}}});
  fake.OnStatement(testing::Testdata("mssql/assets_from_repository.sql"),
                   {driver::Value(repository), driver::Value(repository)},
                   {.columns = {"job_name"}, .rows = {{std::string("Offsite")}}});
  fake.OnStatement(
      testing::Testdata("mssql/file_tape_host_ids.sql"), {driver::Value(fileTape)},
      {.columns = {"host_ids"}, .rows = {{std::string("ignored")}, {std::string("H2, , H1'x, ")}}});
  fake.OnStatement(
      testing::Testdata("mssql/file_tape_host_names.sql"),
      {driver::Value(std::string("H2")), driver::Value(std::string("H1'x"))},
      {.columns = {"name"}, .rows = {{std::string(R"(\\nas02\share)")}, {std::string("fs03")}}});
  fake.OnStatement(testing::Testdata("mssql/workers.sql"),
                   {.columns = {"session_id", "target_file"}});
  VeeamClient client = Client(fake);
  auto got = client.GetPolicies();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(
      *got, ElementsAre(policyItem{"Tape weekly", "Daily"}, policyItem{"Tape weekly", "O'Brien's"},
                        policyItem{"Tape weekly", "Offsite"}, policyItem{"File tape", "nas02"},
                        policyItem{"File tape", "fs03"}));
  // The split drops empty pieces: two ids, one placeholder each.
  bool sawNames = false;
  for (const auto& call : fake.Calls()) {
    if (call.statement.find("[Tape.hosts]") == std::string::npos) continue;
    sawNames = true;
    EXPECT_EQ(call.statement, testing::Golden("file_tape_host_names.sql"));
    EXPECT_EQ(call.args, (std::vector<driver::Value>{std::string("H2"), std::string("H1'x")}));
  }
  EXPECT_TRUE(sawNames);
}

TEST_F(PoliciesSqlServerTest, NoHostIdsGiveNoNames) {
  const std::string fileTape = "B0000000-0000-4000-8000-000000000009";
  fakesql::FakeSQLDriver fake;
  fake.OnStatement(
      testing::Testdata("mssql/policies.sql"),
      {.columns = {"session_id", "policy_name", "asset", "host_name", "job_type", "obj_type"},
       .rows = {{fileTape, std::string("File tape"), driver::Null, driver::Null, int64_t{24},
                 driver::Null}}});
  fake.OnStatement(testing::Testdata("mssql/file_tape_host_ids.sql"), {driver::Value(fileTape)},
                   {.columns = {"host_ids"}, .rows = {{driver::Null}}});
  fake.OnStatement(testing::Testdata("mssql/workers.sql"), {driver::Value(fileTape)},
                   {.columns = {"session_id", "target_file"}});
  VeeamClient client = Client(fake);
  auto got = client.GetPolicies();
  ASSERT_TRUE(got) << got.error().Text();
  // A tape job whose lookup names nothing gets no entry of its own.
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_EQ(fake.Calls().size(), 2u);
}

TEST_F(PoliciesSqlServerTest, PolicyStatementAndTapeFailuresAreLocated) {
  {
    fakesql::FakeSQLDriver fake;
    fake.On("bjbs.name AS policy_name",
            {.queryError = utils::Error("Invalid object name 'BJobs'.")});
    VeeamClient client = Client(fake);
    auto got = client.GetPolicies();
    ASSERT_FALSE(got);
    EXPECT_THAT(
        got.error().Text(),
        StartsWith(
            "Error: Invalid object name 'BJobs'.\nPath: imports/veeam/veaamV12/policies.cpp:"));
  }
  {
    fakesql::FakeSQLDriver fake;
    fake.On("bjbs.name AS policy_name",
            {.columns = {"session_id", "policy_name", "asset", "host_name", "job_type", "obj_type"},
             .rows = {{std::string("T"), std::string("Tape"), driver::Null, driver::Null,
                       int64_t{28}, driver::Null}}});
    fake.On("[LinkedJobs]", {.queryError = utils::Error("Invalid object name 'LinkedJobs'.")});
    VeeamClient client = Client(fake);
    auto got = client.GetPolicies();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith("Error: Invalid object name 'LinkedJobs'.\nPath: "
                                               "imports/veeam/veaamV12/policies.cpp:"));
    EXPECT_EQ(fake.Calls().size(), 2u);  // nothing after the failing lookup
  }
  {
    fakesql::FakeSQLDriver fake;
    fake.On("bjbs.name AS policy_name",
            {.columns = {"session_id", "policy_name", "asset", "host_name", "job_type", "obj_type"},
             .rows = {{std::string("J"), driver::Null, driver::Null, driver::Null, int64_t{0},
                       driver::Null}}});
    VeeamClient client = Client(fake);
    auto got = client.GetPolicies();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith("Error: scan error on column 1 (\"policy_name\")"));
  }
}

}  // namespace
}  // namespace veeamV12
