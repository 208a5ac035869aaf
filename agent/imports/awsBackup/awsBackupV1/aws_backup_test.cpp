#include "agent/imports/awsBackup/awsBackupV1/aws_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/imports/awsBackup/awsBackupV1/assets.h"
#include "testsupport/importers/awsBackupV1/awsfake.h"
#include "testsupport/importer/hostile.h"
#include "testsupport/importer/importer.h"

namespace awsBackupV1 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr char kKey[] = "AKIAEXAMPLEKEY";
constexpr char kSecret[] = "aws-secret-for-tests/+=";
constexpr char kAfter[] = "2024-05-01T12:00:00Z";
constexpr char kBefore[] = "2024-05-02T11:50:00Z";

// One harness with every AWS service pointed at one signature-checking stand-in.
struct AwsRun {
  importertest::Harness h;
  std::unique_ptr<awsfake::Stand> aws;

  // `answer_bound`: the products' answer bound of the run, when not the production one.
  explicit AwsRun(std::string region = "us-east-1",
                  std::optional<size_t> answer_bound = std::nullopt)
      : h({.tool = "Aws Backup",
           .version = "1",
           .testdata = PLV_TEST_DATA_DIR,
           .answer_bound = answer_bound}) {
    std::string ca = h.CaFile();
    std::string stem = ca.substr(0, ca.size() - std::string("ca.pem").size());
    auto stand = awsfake::Stand::Start(PLV_TEST_DATA_DIR, stem + "server.pem", stem + "server.key",
                                       kSecret);
    if (!stand) throw std::runtime_error(stand.error().Text());
    aws = std::move(*stand);
    h.SetExecutor(std::make_shared<AwsBackup>(
        [url = aws->Url()](std::string_view, std::string_view) { return url; }));
    h.Settings({{"access_key", kKey}, {"secret_key", kSecret}, {"region", region}});
  }

  void AllPlans() {
    aws->On("backup", "GET /backup/plans/", {"plans_page1.json"});
    aws->On("backup", "GET /backup/plans/", {"plans_page2.json"}, {{"nextToken", "page+2/=="}});
  }
  void Everything() {
    aws->On("backup", "GET /backup/plans/", {"plans_page2.json"}, {{"nextToken", "page+2/=="}});
    aws->On("backup", "GET /backup/plans/", {"plans_page1.json"});
    aws->On("backup", "GET /backup/plans/p-1/selections/", {"selections_daily.json"});
    aws->On("backup", "GET /backup/plans/p-2/selections/", {"selections_none.json"});
    aws->On("backup", "GET /backup/plans/p-3/selections/", {"selections_none.json"});
    aws->On("backup", "GET /backup/plans/p-1/selections/s-1", {"selection_named.json"});
    aws->On("backup", "GET /backup/plans/p-1/selections/s-2", {"selection_tags.json"});
    aws->On("ec2", "DescribeInstances", {"instance_web.xml"},
            {{"InstanceId.1", "i-0abc"}, {"Version", "2016-11-15"}});
    aws->On("backup", "GET /backup-jobs/", {"jobs_page2.json"}, {{"nextToken", "jobs-2"}});
    aws->On("backup", "GET /backup-jobs/", {"jobs_page1.json"});
    aws->On("backup", "GET /backup/plans/p-1/", {"plan_daily.json"});
    aws->On("backup", "GET /restore-jobs/", {"restores.json"});
  }
};

utils::JobSession Session(std::string policy, std::string status, int64_t start, int64_t end,
                          std::string size, std::string id, int64_t expiration,
                          std::string assets, std::string logs) {
  utils::JobSession s;
  s.PolicyName = std::move(policy);
  s.Status = std::move(status);
  s.StartTime = start;
  s.EndTime = end;
  s.Size = std::move(size);
  s.SessionId = std::move(id);
  s.Level = "full";
  s.ExpirationAt = expiration;
  s.Type = "backup";
  s.Assets = std::move(assets);
  s.Logs = std::move(logs);
  return s;
}

TEST(AwsBackupRun, DeliversPlansJobsAndRestores) {
  AwsRun run;
  run.Everything();
  importertest::Outcome out = run.h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_TRUE(run.aws->Problems().empty()) << ::testing::PrintToString(run.aws->Problems());

  EXPECT_THAT(out.policies, UnorderedElementsAreArray(std::vector<utils::Policy>{
                                {"daily", "instance/i-0abc (web)"},
                                {"daily", "logs (logs)"},
                                {"daily", "file-system/fs-1"},
                                {"daily", "*"},
                                {"daily", ""},
                                {"weekly", ""},
                                {"monthly", ""}}));
  const int64_t forever =
      utils::Time::FromTimePoint(importertest::kNow).AddDate(999, 0, 0).Unix();
  EXPECT_THAT(out.job_sessions,
              UnorderedElementsAre(
                  Session("daily", "SUCCESS", 1709251200, 1709254800, "1048576", "job-completed",
                          1712275200, R"x([{"name":"instance/i-0abc (web)"}])x", "[]"),
                  Session("orders", "FAILED", 1714557600, 1714561200, "0", "job-failed", forever,
                          R"x([{"name":"table/orders (orders)"}])x",
                          R"([{"date":"1714561200","error_code":"error","message":"Access denied to the table"}])"),
                  Session("table/audit", "-", 1714564800, 1714568400, "2048", "job-ondemand",
                          forever, R"([{"name":"table/audit"}])", "[]")));
  EXPECT_THAT(out.restores,
              UnorderedElementsAre(
                  utils::RestoreEvidence{"restore-ok", 1714557600, 1714561200, "SUCCESS", "1048576"},
                  utils::RestoreEvidence{"restore-failed", 1714564800, 1714565000, "FAILED", "0"}));

  std::vector<std::string> warnings;
  for (const auto& m : out.messages) {
    if (m.Severity == 2) warnings.push_back(m.Message);
  }
  EXPECT_THAT(warnings, UnorderedElementsAre(
                            "Service not defined: fsx.\n ARN: "
                            "arn:aws:fsx:us-east-1:123456789012:file-system/fs-1",
                            "Resource is not an ARN: *"));

  for (const char* op : {"GET /backup-jobs/", "GET /restore-jobs/"}) {
    auto seen = run.aws->RequestsOf("backup", op);
    ASSERT_FALSE(seen.empty());
    std::map<std::string, std::vector<std::string>> want = {{"completeAfter", {kAfter}},
                                                            {"completeBefore", {kBefore}}};
    EXPECT_EQ(seen[0].params, want) << op;
  }
  EXPECT_EQ(run.aws->RequestsOf("backup", "GET /backup-jobs/")[1].params.at("nextToken"),
            std::vector<std::string>{"jobs-2"});
  EXPECT_EQ(run.aws->RequestsOf("backup", "GET /backup/plans/")[0].request.query, "");
  EXPECT_EQ(run.aws->RequestsOf("backup", "GET /backup/plans/p-1/").size(), 1u);
  auto ec2 = run.aws->RequestsOf("ec2", "DescribeInstances");
  ASSERT_EQ(ec2.size(), 1u);
  EXPECT_EQ(ec2[0].request.Header("Host").value_or(""),
            "127.0.0.1:" + run.aws->Url().substr(run.aws->Url().rfind(':') + 1));
}

TEST(AwsBackupRun, EmptyAccountDeliversThreeEmptyLists) {
  AwsRun run;
  run.aws->On("backup", "GET /backup/plans/", {awsfake::Reply::Status(200, "{}")});
  run.aws->On("backup", "GET /backup-jobs/", {awsfake::Reply::Status(200, R"({"BackupJobs":[]})")});
  run.aws->On("backup", "GET /restore-jobs/", {awsfake::Reply::Status(200, "{}")});
  importertest::Outcome out = run.h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_TRUE(out.policies.empty());
  EXPECT_TRUE(out.job_sessions.empty());
  EXPECT_TRUE(out.restores.empty());
}

TEST(AwsBackupRun, FailedCallsEndTheRunWithoutUpload) {
  struct Case {
    std::string name;
    std::string region = "us-east-1";
    std::function<void(AwsRun&)> script;
    std::string want;
  } cases[] = {
      {"403 on plans", "us-east-1",
       [](AwsRun& r) {
         r.aws->On("backup", "GET /backup/plans/",
                   {awsfake::Reply::Status(403, R"({"message":"not allowed"})")
                        .Header("x-amzn-ErrorType", "AccessDeniedException")});
       },
       "backup ListBackupPlans failed: status 403 Forbidden, AccessDeniedException: not allowed"},
      {"truncated jobs page", "us-east-1",
       [](AwsRun& r) {
         r.AllPlans();
         r.aws->On("backup", "GET /backup/plans/p-1/selections/", {"selections_none.json"});
         r.aws->On("backup", "GET /backup/plans/p-2/selections/", {"selections_none.json"});
         r.aws->On("backup", "GET /backup/plans/p-3/selections/", {"selections_none.json"});
         r.aws->On("backup", "GET /backup-jobs/", {"jobs_truncated.json"});
       },
       "backup ListBackupJobs: answer could not be read: "},
      {"empty region", "",
       [](AwsRun&) {}, "an AWS region is required"},
  };
  for (const Case& c : cases) {
    AwsRun run(c.region);
    c.script(run);
    importertest::Outcome out = run.h.Run();
    EXPECT_FALSE(out.succeeded) << c.name;
    EXPECT_THAT(out.error, HasSubstr(c.want)) << c.name;
    EXPECT_EQ(out.uploads, 0) << c.name;
    EXPECT_THAT(out.MessageTexts(), ::testing::Contains("Processing policies...")) << c.name;
    for (const char* secret : {kKey, kSecret, "Authorization"}) {
      EXPECT_THAT(out.printed, Not(HasSubstr(secret))) << c.name;
    }
  }
}

TEST(AwsBackupRun, RepeatedTokenEndsTheListingWithAWarning) {
  AwsRun run;
  run.aws->On("backup", "GET /backup/plans/",
              {awsfake::Reply::Status(200, R"({"BackupPlansList":[],"NextToken":"same"})")});
  run.aws->On("backup", "GET /backup-jobs/", {awsfake::Reply::Status(200, "{}")});
  run.aws->On("backup", "GET /restore-jobs/", {awsfake::Reply::Status(200, "{}")});
  importertest::Outcome out = run.h.Run();
  ASSERT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(run.aws->RequestsOf("backup", "GET /backup/plans/").size(), 2u);
  EXPECT_THAT(out.MessageTexts(), ::testing::Contains(HasSubstr("Paging of backup plans stopped")));
}

TEST(AwsBackupRun, WindowWithoutOffsetMakesNoRequest) {
  AwsRun run;
  bool called = false;
  auto status = AwsBackup([](std::string_view, std::string_view) { return std::string("https://127.0.0.1:1"); })
                    .Execute({}, {}, "2024-05-01T12:00:00", kBefore, utils::Zone(),
                             [&](const auto&, const auto&, const auto&) -> utils::Status {
                               called = true;
                               return {};
                             });
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Text(), HasSubstr("parsing time"));
  EXPECT_FALSE(called);
  EXPECT_TRUE(run.aws->Requests().empty());
  for (const auto& m : variables::LogStack) EXPECT_THAT(m.Message, Not(HasSubstr("Processing")));
}

// A service that echoes whatever it is sent (a gateway or a debugging proxy): the request's
// signature comes back, and nothing that leaves the agent may show the secret key it came from.
TEST(AwsBackupRun, EchoedRequestsShowNoSecret) {
  for (int status : {400, 401}) {
    SCOPED_TRACE(status);
    AwsRun run;
    run.aws->OnAnyRequest(awsfake::Reply::Echo(status));
    importertest::Outcome out = run.h.Run();
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.uploads, 0);
    EXPECT_THAT(out.error, HasSubstr("backup ListBackupPlans failed: status " +
                                     std::to_string(status)));
    EXPECT_THAT(importertest::Leaks(run.h, out, {kSecret}), ::testing::IsEmpty());
    EXPECT_TRUE(run.aws->Problems().empty()) << ::testing::PrintToString(run.aws->Problems());
  }
}

// One listing answered past the bound ends the first connection's run; the second connection
// of the pass is read, delivered and reported as usual.
TEST(AwsBackupRun, AnAnswerPastTheBoundEndsOnlyThatConnectionsRun) {
  AwsRun run("us-east-1", 64 << 10);
  run.aws->On("backup", "GET /backup/plans/p-1/selections/",
              {awsfake::Reply::Huge(1 << 20), "selections_daily.json"});
  run.Everything();
  const repositories::ToolSetting second = importertest::AddConnection(run.h);
  importertest::Outcome out = run.h.Run({run.h.Connection(), second});
  EXPECT_THAT(out.printed, HasSubstr("backup ListBackupSelections failed: answer from " +
                                     run.aws->Url() + "/backup/plans/p-1/selections/ is larger "
                                     "than the bound of 65536 bytes"));
  EXPECT_TRUE(out.succeeded) << out.printed;
  EXPECT_EQ(out.uploads, 1);
  EXPECT_EQ(out.policies.size(), 7u);
  EXPECT_EQ(out.job_sessions.size(), 3u);
  EXPECT_EQ(out.restores.size(), 2u);
  std::vector<std::string> reported;
  for (const auto& r : out.hub) {
    if (r.call == hub::Call::kLogs) reported.push_back(r.connection_id);
  }
  EXPECT_THAT(reported, ::testing::ElementsAre("conn 1", "conn 2"));
  // Past the bound is not a failure that sending again mends.
  EXPECT_EQ(run.aws->RequestsOf("backup", "GET /backup/plans/p-1/selections/").size(), 2u);
}

TEST(AwsLookups, NameResourcesOrStayEmpty) {
  AwsRun run;  // the stand-in and the trusted test CA
  awsapi::Config cfg{.access_key = kKey, .secret_key = kSecret, .region = "us-east-1",
                     .resolve = [url = run.aws->Url()](std::string_view, std::string_view) {
                       return url;
                     }};
  auto xml = [](std::string body) { return awsfake::Reply::Status(200, body, "text/xml"); };
  auto& aws = *run.aws;
  aws.On("ec2", "DescribeInstances",
         {xml("<R><reservationSet><item><instancesSet><item><tagSet><item><key>name</key>"
              "<value>lower</value></item></tagSet></item></instancesSet></item></reservationSet></R>")},
         {{"InstanceId.1", "i-lower"}});
  aws.On("ec2", "DescribeInstances", {"instance_web.xml"}, {{"InstanceId.1", "i-0abc"}});
  aws.On("ec2", "DescribeVolumes",
         {xml("<R><volumeSet><item><tagSet><item><key>Name</key><value>data</value></item>"
              "</tagSet></item></volumeSet></R>")});
  aws.On("rds", "DescribeDBInstances",
         {xml("<R><DescribeDBInstancesResult><DBInstances><DBInstance><DBInstanceIdentifier>orders"
              "</DBInstanceIdentifier></DBInstance></DBInstances></DescribeDBInstancesResult></R>")},
         {{"DBInstanceIdentifier", "orders"}});
  aws.On("rds", "DescribeDBInstances",
         {awsfake::Reply::Status(404, "<ErrorResponse><Error><Code>DBInstanceNotFound</Code></Error></ErrorResponse>", "text/xml")});
  aws.On("rds", "DescribeDBClusters",
         {xml("<R><DescribeDBClustersResult><DBClusters><DBCluster><DBClusterIdentifier>"
              "cluster:orders-cluster</DBClusterIdentifier></DBCluster></DBClusters>"
              "</DescribeDBClustersResult></R>")},
         {{"DBClusterIdentifier", "cluster:orders-cluster"}});
  aws.On("dynamodb", "DescribeTable",
         {awsfake::Reply::Status(400, R"({"__type":"com.amazonaws.dynamodb.v20120810#AccessDeniedException"})")});
  aws.On("lambda", "GET /2015-03-31/functions/function%3Aorders-fn",
         {awsfake::Reply::Status(200, R"({"Configuration":{"FunctionName":"orders-fn"}})")});
  aws.On("elasticfilesystem", "GET /2015-02-01/file-systems",
         {awsfake::Reply::Status(200, R"({"FileSystems":[{"FileSystemId":"fs-1"}]})")});
  aws.On("elasticache", "DescribeCacheClusters",
         {xml("<R><DescribeCacheClustersResult><CacheClusters><CacheCluster><CacheClusterId>cc1"
              "</CacheClusterId></CacheCluster></CacheClusters></DescribeCacheClustersResult></R>")});
  aws.On("redshift", "DescribeClusters",
         {xml("<R><DescribeClustersResult><Clusters/></DescribeClustersResult></R>")});
  aws.On("elasticloadbalancing", "DescribeLoadBalancers",
         {xml("<R><DescribeLoadBalancersResult><LoadBalancers><member><LoadBalancerName>web"
              "</LoadBalancerName></member></LoadBalancers></DescribeLoadBalancersResult></R>")});
  aws.On("kafka",
         "GET /v1/clusters/arn%3Aaws%3Akafka%3Aus-east-1%3A1%3Acluster%2Fmsk1%2Fu-1",
         {awsfake::Reply::Status(200, R"({"clusterInfo":{"clusterName":"msk1"}})")});

  struct Case {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"ec2 Name tag after another tag", getEC2ResourceName(cfg, "i-0abc"), "web"},
      {"ec2 lower-case name tag", getEC2ResourceName(cfg, "i-lower"), ""},
      {"ebs", getEBSResourceName(cfg, "vol-1"), "data"},
      {"rds without db:", getRDSResourceName(cfg, "db:orders"), "orders"},
      {"rds cluster fallback", getRDSResourceName(cfg, "cluster:orders-cluster"),
       "cluster:orders-cluster"},
      {"docdb nothing found", getDocDBResourceName(cfg, "gone"), ""},
      {"neptune cluster fallback", getNeptuneResourceName(cfg, "cluster:orders-cluster"),
       "cluster:orders-cluster"},
      {"dynamodb denied", getDynamoDBResourceName(cfg, "orders"), ""},
      {"lambda", getLambdaResourceName(cfg, "function:orders-fn"), "orders-fn"},
      {"efs without name", getEFSResourceName(cfg, "fs-1"), ""},
      {"elasticache", getElastiCacheResourceName(cfg, "cc1"), "cc1"},
      {"redshift none", getRedshiftResourceName(cfg, "rs"), ""},
      {"elb", getELBResourceName(cfg, "web"), "web"},
      {"msk", getMSKResourceName(cfg, "arn:aws:kafka:us-east-1:1:cluster/msk1/u-1"), "msk1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  for (const auto& seen : aws.Requests()) EXPECT_EQ(seen.problem, "") << seen.operation;
  EXPECT_EQ(aws.RequestsOf("rds", "DescribeDBClusters").size(), 3u);
  EXPECT_TRUE(variables::LogStack.empty());
}

}  // namespace
}  // namespace awsBackupV1
