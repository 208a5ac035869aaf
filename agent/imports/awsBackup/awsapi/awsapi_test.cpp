#include "agent/imports/awsBackup/awsapi/awsapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <date/date.h>

#include "agent/http/request.h"
#include "agent/imports/awsBackup/awsapi/arn.h"
#include "agent/imports/awsBackup/awsapi/backup.h"
#include "agent/imports/awsBackup/awsapi/services.h"
#include "agent/imports/kit/signers/sigv4.h"
#include "agent/imports/kit/status_error.h"
#include "base/utils/clock.h"
#include "testsupport/importers/awsBackupV1/awsfake.h"
#include "testsupport/httpfake/testca.h"
#include "testsupport/temp/temp.h"

namespace awsapi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kKey[] = "AKIDEXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const auto kNow = std::chrono::sys_days{std::chrono::year{2024} / 5 / 2} + std::chrono::hours(12);

// The process-wide clock, sleeper and CA of one test, restored at its end.
class AwsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<utils::FakeClock>(kNow);
    sleeper_ = std::make_shared<utils::RecordingSleeper>(clock_.get());
    utils::SetGlobalClock(clock_);
    utils::SetGlobalSleeper(sleeper_);
    auto ca = httpfake::TestCa::Create(dir_.path());
    ASSERT_TRUE(ca) << ca.error().Text();
    saved_ = http::DefaultClientSettings();
    auto settings = saved_;
    settings.ca_file = ca->ca_file;
    http::SetDefaultClientSettings(settings);
    auto stand = awsfake::Stand::Start(PLV_TEST_DATA_DIR, ca->cert_file, ca->key_file, kSecret);
    ASSERT_TRUE(stand) << stand.error().Text();
    aws_ = std::move(*stand);
    cfg_ = Config{.access_key = kKey, .secret_key = kSecret, .region = "us-east-1",
                  .resolve = [url = aws_->Url()](std::string_view, std::string_view) { return url; }};
  }
  void TearDown() override {
    http::SetDefaultClientSettings(saved_);
    utils::SetGlobalClock(nullptr);
    utils::SetGlobalSleeper(nullptr);
  }

  temp::Dir dir_;
  http::ClientSettings saved_;
  std::shared_ptr<utils::FakeClock> clock_;
  std::shared_ptr<utils::RecordingSleeper> sleeper_;
  std::unique_ptr<awsfake::Stand> aws_;
  Config cfg_;
};

TEST(AwsEndpoints, NameTheRegionalHosts) {
  EXPECT_EQ(AwsEndpoint("backup", "eu-west-1"), "https://backup.eu-west-1.amazonaws.com");
  EXPECT_EQ(AwsEndpoint("ec2", "cn-north-1"), "https://ec2.cn-north-1.amazonaws.com.cn");
  EXPECT_EQ(AwsEndpoint("rds", "us-gov-west-1"), "https://rds.us-gov-west-1.amazonaws.com");
}

TEST(AwsArn, SplitsSixSections) {
  auto a = ParseArn("arn:aws:rds:us-east-1:123456789012:db:orders");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->service, "rds");
  EXPECT_EQ(a->resource, "db:orders");
  EXPECT_EQ(ParseArn("arn:aws:s3:::logs")->resource, "logs");
  EXPECT_EQ(ParseArn("*").error().Text(), "arn: invalid prefix");
  EXPECT_EQ(ParseArn("arn:aws:s3").error().Text(), "arn: not enough sections");
}

TEST_F(AwsApiTest, RefusesBadRegionsAndMissingKeysBeforeSending) {
  struct Case {
    std::string region, key, secret, want;
  } cases[] = {
      {"", kKey, kSecret, "an AWS region is required"},
      {"evil.example.com/x", kKey, kSecret, "invalid AWS region: evil.example.com/x"},
      {"us-east-1", "", kSecret, "AWS access key and secret key are required"},
      {"us-east-1", kKey, "", "AWS access key and secret key are required"},
  };
  for (const Case& c : cases) {
    Config cfg = cfg_;
    cfg.region = c.region;
    cfg.access_key = c.key;
    cfg.secret_key = c.secret;
    auto r = ListBackupPlans(cfg, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_TRUE(aws_->Requests().empty());
}

// The canonical request of each protocol family, written out.
TEST_F(AwsApiTest, SignsEachProtocolFamilyCanonically) {
  cfg_.resolve = [](std::string_view s, std::string_view r) { return AwsEndpoint(s, r); };
  const std::string date = "x-amz-date:20240502T120000Z\n\n";
  struct Case {
    Call call;
    std::string url;
    std::string canonical;  // without the payload hash
    std::string body;
  } cases[] = {
      {ListBackupJobsCall("2024-05-01T12:00:00Z", "2024-05-02T11:50:00Z", "a+b/c= d"),
       "https://backup.us-east-1.amazonaws.com/backup-jobs/?completeAfter=2024-05-01T12%3A00%3A00Z"
       "&completeBefore=2024-05-02T11%3A50%3A00Z&nextToken=a%2Bb%2Fc%3D%20d",
       "GET\n/backup-jobs/\ncompleteAfter=2024-05-01T12%3A00%3A00Z&"
       "completeBefore=2024-05-02T11%3A50%3A00Z&nextToken=a%2Bb%2Fc%3D%20d\n"
       "host:backup.us-east-1.amazonaws.com\n" + date + "host;x-amz-date",
       ""},
      {DescribeInstancesCall("i-0abc"), "https://ec2.us-east-1.amazonaws.com/",
       "POST\n/\n\ncontent-type:application/x-www-form-urlencoded; charset=utf-8\n"
       "host:ec2.us-east-1.amazonaws.com\n" + date + "content-type;host;x-amz-date",
       "Action=DescribeInstances&InstanceId.1=i-0abc&Version=2016-11-15"},
      {DescribeTableCall("orders"), "https://dynamodb.us-east-1.amazonaws.com/",
       "POST\n/\n\ncontent-type:application/x-amz-json-1.0\n"
       "host:dynamodb.us-east-1.amazonaws.com\n" + date.substr(0, date.size() - 1) +
           "x-amz-target:DynamoDB_20120810.DescribeTable\n\n"
           "content-type;host;x-amz-date;x-amz-target",
       R"({"TableName":"orders"})"},
      {GetFunctionCall("function:orders-fn"),
       "https://lambda.us-east-1.amazonaws.com/2015-03-31/functions/function%3Aorders-fn",
       "GET\n/2015-03-31/functions/function%253Aorders-fn\n\n"
       "host:lambda.us-east-1.amazonaws.com\n" + date + "host;x-amz-date",
       ""},
      {DescribeMskClusterCall("arn:aws:kafka:us-east-1:123456789012:cluster/orders/abc-1"),
       "https://kafka.us-east-1.amazonaws.com/v1/clusters/"
       "arn%3Aaws%3Akafka%3Aus-east-1%3A123456789012%3Acluster%2Forders%2Fabc-1",
       "GET\n/v1/clusters/"
       "arn%253Aaws%253Akafka%253Aus-east-1%253A123456789012%253Acluster%252Forders%252Fabc-1\n\n"
       "host:kafka.us-east-1.amazonaws.com\n" + date + "host;x-amz-date",
       ""},
  };
  for (const Case& c : cases) {
    auto b = Build(cfg_, c.call);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(b->request.url, c.url) << c.call.operation;
    EXPECT_EQ(b->request.body.value_or(""), c.body) << c.call.operation;
    EXPECT_EQ(b->canonical_request, c.canonical + "\n" + kit::sigv4::HexSha256(c.body))
        << c.call.operation;
  }
}

TEST_F(AwsApiTest, NamesServiceOperationStatusCodeAndRequestId) {
  aws_->On("backup", "GET /backup/plans/",
           {awsfake::Reply::Status(403, R"({"Message":"User is not authorized"})")
                .Header("x-amzn-ErrorType", "AccessDeniedException:http://internal")
                .Header("x-amzn-RequestId", "req-1")});
  aws_->On("ec2", "DescribeInstances",
           {awsfake::Reply::Status(400,
                                   "<Response><Errors><Error><Code>InvalidInstanceID.Malformed</Code>"
                                   "<Message>bad id</Message></Error></Errors>"
                                   "<RequestID>req-2</RequestID></Response>",
                                   "text/xml")});
  aws_->On("rds", "DescribeDBInstances",
           {awsfake::Reply::Status(404,
                                   "<ErrorResponse><Error><Code>DBInstanceNotFound</Code>"
                                   "<Message>none</Message></Error><RequestId>req-3</RequestId>"
                                   "</ErrorResponse>",
                                   "text/xml")});
  auto plans = ListBackupPlans(cfg_, "");
  ASSERT_FALSE(plans);
  EXPECT_EQ(plans.error().Text(),
            "backup ListBackupPlans failed: status 403 Forbidden, AccessDeniedException: User is "
            "not authorized (request id req-1)");
  EXPECT_EQ(kit::StatusOf(plans.error()), 403);
  EXPECT_EQ(InstanceNameTag(cfg_, "i-1").error().Text(),
            "ec2 DescribeInstances failed: status 400 Bad Request, InvalidInstanceID.Malformed: "
            "bad id (request id req-2)");
  EXPECT_EQ(FirstDBInstanceId(cfg_, "x").error().Text(),
            "rds DescribeDBInstances failed: status 404 Not Found, DBInstanceNotFound: none "
            "(request id req-3)");
  for (const auto& s : aws_->Requests()) {
    EXPECT_EQ(s.problem, "");
  }
  EXPECT_EQ(aws_->Requests().size(), 3u);  // none of these is retried
}

TEST_F(AwsApiTest, RetriesThrottlingTwiceWithJitteredWaits) {
  aws_->On("backup", "GET /backup/plans/",
           {awsfake::Reply::Status(400, R"({"__type":"com.amazon#ThrottlingException"})"),
            awsfake::Reply::Status(400, R"({"__type":"ThrottlingException"})"),
            "plans_page2.json"});
  auto plans = ListBackupPlans(cfg_, "");
  ASSERT_TRUE(plans) << plans.error().Text();
  EXPECT_EQ(aws_->Requests().size(), 3u);
  auto waits = sleeper_->Sleeps();
  ASSERT_EQ(waits.size(), 2u);
  for (auto w : waits) EXPECT_LE(w, std::chrono::seconds(20));
  // Each attempt is signed anew at its own time: the clock moved on by the waits before it.
  std::chrono::nanoseconds waited{0};
  for (size_t i = 0; i < 3; ++i) {
    const auto at = std::chrono::floor<std::chrono::seconds>(kNow + waited);
    EXPECT_EQ(aws_->Requests()[i].request.Header("X-Amz-Date").value_or(""),
              date::format("%Y%m%dT%H%M%SZ", at))
        << "attempt " << i;
    if (i < waits.size()) waited += waits[i];
  }
}

TEST_F(AwsApiTest, GivesUpAfterThreeAttemptsAndReadsHtmlPagesAsStatus) {
  aws_->On("backup", "GET /backup-jobs/",
           {awsfake::Reply::Status(502, "<html><body>Bad Gateway</body></html>", "text/html")});
  auto jobs = ListBackupJobs(cfg_, "2024-05-01T12:00:00Z", "2024-05-02T11:50:00Z", "");
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error().Text(), "backup ListBackupJobs failed: status 502 Bad Gateway");
  EXPECT_EQ(aws_->Requests().size(), 3u);
}

TEST_F(AwsApiTest, ReportsUnreadableAnswersByKeyWithoutValues) {
  aws_->On("backup", "GET /backup-jobs/",
           {awsfake::Reply::Status(200,
                                   R"({"BackupJobs":[{"BackupJobId":"j1","CompletionDate":"secret-ish"}]})")});
  aws_->On("backup", "GET /restore-jobs/",
           {awsfake::Reply::Status(200, R"({"RestoreJobs":[{"CompletionDate":1e300}]})")});
  aws_->On("backup", "GET /backup/plans/", {awsfake::Reply::Status(200, R"({"BackupPlansList":[)")});
  auto jobs = ListBackupJobs(cfg_, "a", "b", "");
  ASSERT_FALSE(jobs);
  EXPECT_THAT(jobs.error().Text(),
              HasSubstr("backup ListBackupJobs: answer could not be read: "));
  EXPECT_THAT(jobs.error().Text(), HasSubstr("BackupJobs[0].CompletionDate"));
  EXPECT_THAT(jobs.error().Text(), Not(HasSubstr("secret-ish")));
  auto restores = ListRestoreJobs(cfg_, "a", "b", "");
  ASSERT_FALSE(restores);
  EXPECT_THAT(restores.error().Text(), HasSubstr("RestoreJobs[0].CompletionDate"));
  EXPECT_THAT(ListBackupPlans(cfg_, "").error().Text(),
              HasSubstr("backup ListBackupPlans: answer could not be read: "));
}

TEST_F(AwsApiTest, ReadsFractionalAndExponentTimes) {
  aws_->On("backup", "GET /restore-jobs/",
           {awsfake::Reply::Status(
               200, R"({"RestoreJobs":[{"RestoreJobId":"r","CreationDate":1.7092512E9,)"
                    R"("CompletionDate":1709251300.987}],"NextToken":"n2"})")});
  auto page = ListRestoreJobs(cfg_, "a", "b", "");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->items[0].CreationDate.value, 1709251200);
  EXPECT_EQ(page->items[0].CompletionDate.value, 1709251300);
  EXPECT_EQ(page->next_token, "n2");
}

TEST_F(AwsApiTest, KeepsKeysAndHeadersOutOfErrors) {
  aws_->On("backup", "GET /backup/plans/", {awsfake::Reply::Drop()});
  auto plans = ListBackupPlans(cfg_, "");
  ASSERT_FALSE(plans);
  EXPECT_THAT(plans.error().Text(), HasSubstr("backup ListBackupPlans failed: "));
  for (const char* secret : {kKey, kSecret, "AWS4-HMAC-SHA256"}) {
    EXPECT_THAT(plans.error().Text(), Not(HasSubstr(secret)));
  }
  EXPECT_EQ(aws_->Requests().size(), 3u);  // no answer is retried
}

}  // namespace
}  // namespace awsapi
