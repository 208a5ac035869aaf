#include "agent/imports/kit/signers/sigv4.h"

#include <gtest/gtest.h>

namespace kit::sigv4 {
namespace {

// AWS's published example credentials and time (the SigV4 test suite and the IAM example).
const Credentials kExample{.access_key = "AKIDEXAMPLE",
                           .secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
const auto kExampleTime = std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} +
                          std::chrono::hours(12) + std::chrono::minutes(36);

TEST(SigV4, ReproducesTheIamListUsersExample) {
  Input in{.method = "GET",
           .host = "iam.amazonaws.com",
           .path = "/",
           .query = CanonicalQuery({{"Version", "2010-05-08"}, {"Action", "ListUsers"}}),
           .headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}},
           .region = "us-east-1",
           .service = "iam",
           .time = kExampleTime};
  Signature s = Sign(in, kExample);
  EXPECT_EQ(in.query, "Action=ListUsers&Version=2010-05-08");
  EXPECT_EQ(s.amz_date, "20150830T123600Z");
  EXPECT_EQ(HexSha256(s.canonical_request),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(s.signature, "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, ReproducesTheTestSuiteCases) {
  struct Case {
    std::string name;
    Input in;
    std::string signature;
  };
  const Case cases[] = {
      {"get-vanilla", {.method = "GET", .host = "example.amazonaws.com", .path = "/"},
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {.method = "GET",
        .host = "example.amazonaws.com",
        .path = "/",
        .query = CanonicalQuery({{"Param2", "value2"}, {"Param1", "value1"}})},
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-x-www-form-urlencoded",
       {.method = "POST",
        .host = "example.amazonaws.com",
        .path = "/",
        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
        .body = "Param1=value1"},
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  for (Case c : cases) {
    c.in.region = "us-east-1";
    c.in.service = "service";
    c.in.time = kExampleTime;
    EXPECT_EQ(Sign(c.in, kExample).signature, c.signature) << c.name;
  }
}

TEST(SigV4, EncodesQueryAndPathTheAwsWay) {
  EXPECT_EQ(CanonicalQuery({{"b", "x y"}, {"a", "2"}, {"a", "1"}, {"t", "a+b/c="}}),
            "a=1&a=2&b=x%20y&t=a%2Bb%2Fc%3D");
  EXPECT_EQ(CanonicalUri("/2015-03-31/functions/function%3Aorders-fn"),
            "/2015-03-31/functions/function%253Aorders-fn");
  EXPECT_EQ(CanonicalUri("/backup/plans/"), "/backup/plans/");
  EXPECT_EQ(CanonicalUri(""), "/");
  EXPECT_EQ(UriEncode("~a-b_c.d é"), "~a-b_c.d%20%C3%A9");
}

TEST(SigV4, KeepsTheSecretOutOfEverythingItReturns) {
  Input in{.host = "h", .path = "/", .region = "r", .service = "s", .time = kExampleTime};
  Signature s = Sign(in, kExample);
  for (const std::string& text : {s.authorization, s.canonical_request, s.string_to_sign}) {
    EXPECT_EQ(text.find(kExample.secret_key), std::string::npos);
  }
}

}  // namespace
}  // namespace kit::sigv4
