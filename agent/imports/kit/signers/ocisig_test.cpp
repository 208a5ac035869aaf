#include "agent/imports/kit/signers/ocisig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

namespace kit::ocisig {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The test key and values of Oracle's "Request Signatures" page.
constexpr char kOracleKey[] = R"(-----BEGIN RSA PRIVATE KEY-----
MIICXgIBAAKBgQDCFENGw33yGihy92pDjZQhl0C36rPJj+CvfSC8+q28hxA161QF
NUd13wuCTUcq0Qd2qsBe/2hFyc2DCJJg0h1L78+6Z4UMR7EOcpfdUE9Hf3m/hs+F
UR45uBJeDK1HSFHD8bHKD6kv8FPGfJTotc+2xjJwoYi+1hqp1fIekaxsyQIDAQAB
AoGBAJR8ZkCUvx5kzv+utdl7T5MnordT1TvoXXJGXK7ZZ+UuvMNUCdN2QPc4sBiA
QWvLw1cSKt5DsKZ8UETpYPy8pPYnnDEz2dDYiaew9+xEpubyeW2oH4Zx71wqBtOK
kqwrXa/pzdpiucRRjk6vE6YY7EBBs/g7uanVpGibOVAEsqH1AkEA7DkjVH28WDUg
f1nqvfn2Kj6CT7nIcE3jGJsZZ7zlZmBmHFDONMLUrXR/Zm3pR5m0tCmBqa5RK95u
412jt1dPIwJBANJT3v8pnkth48bQo/fKel6uEYyboRtA5/uHuHkZ6FQF7OUkGogc
mSJluOdc5t6hI1VsLn0QZEjQZMEOWr+wKSMCQQCC4kXJEsHAve77oP6HtG/IiEn7
kpyUXRNvFsDE0czpJJBvL/aRFUJxuRK91jhjC68sA7NsKMGg5OXb5I5Jj36xAkEA
gIT7aFOYBFwGgQAQkWNKLvySgKbAZRTeLBacpHMuQdl1DfdntvAyqpAZ0lY0RKmW
G6aFKaqQfOXKCyWoUiVknQJAXrlgySFci/2ueKlIE1QqIiLSZ8V8OlpFLRnb1pzI
7U1yQXnTAEFYM560yJlzUpOb1V4cScGd365tiSMvxLOvTA==
-----END RSA PRIVATE KEY-----
)";
constexpr char kKeyId[] =
    "ocid1.tenancy.oc1..aaaaaaaaba3pv6wkcr4jqae5f15p2b2m2yt2j6rx32uzr4h25vqstifsfdsq/"
    "ocid1.user.oc1..aaaaaaaat5nvwcna5j6aqzjcaty5eqbb6qt2jvpkanghtgdaqedqw3rynjq/"
    "20:3b:97:13:55:1c:5b:0d:d3:37:d8:50:4e:c5:3a:34";
// The page's date names a weekday that 5 January 2014 was not, so it is given as sent.
constexpr char kDate[] = "Thu, 05 Jan 2014 21:31:40 GMT";
const auto kTime = std::chrono::system_clock::time_point(std::chrono::seconds(1388957500));

TEST(OciSignature, ReproducesOraclesPublishedGet) {
  auto key = PrivateKey::Load(kOracleKey, "");
  ASSERT_TRUE(key) << key.error().Text();
  Input in{.method = "GET",
           .host = "iaas.us-phoenix-1.oraclecloud.com",
           .target = "/20160918/instances?availabilityDomain=Pjwf%3A%20PHX-AD-1&"
                     "compartmentId=ocid1.compartment.oc1..aaaaaaaam3we6vgnherjq5q2idnccdflvjsnog7mlr6rtdb25gilchfeyjxa&"
                     "displayName=TeamXInstances&"
                     "volumeId=ocid1.volume.oc1.phx.abyhqljrgvttnlx73nmrwfaux7kcvzfs3s66izvxf2h4lgvyndsdsnoiwr5q",
           .time = kTime, .date = kDate};
  auto s = Sign(in, kKeyId, *key);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->date, "Thu, 05 Jan 2014 21:31:40 GMT");
  EXPECT_THAT(s->signature, StartsWith("GBas7grhyrhSKHP6AVIj/h5/Vp8bd/peM79H9Wv8kjoa"));
  EXPECT_THAT(s->signature, EndsWith("JQHJjNvxFWeHQjMaR7M="));
  EXPECT_EQ(s->authorization,
            std::string("Signature version=\"1\",headers=\"date (request-target) host\",keyId=\"") +
                kKeyId + "\",algorithm=\"rsa-sha256\",signature=\"" + s->signature + "\"");
  EXPECT_TRUE(s->content_sha256.empty());
}

TEST(OciSignature, ReproducesOraclesPublishedPost) {
  auto key = PrivateKey::Load(kOracleKey, "");
  ASSERT_TRUE(key);
  std::string body =
      "{\n"
      "    \"compartmentId\": \"ocid1.compartment.oc1..aaaaaaaam3we6vgnherjq5q2idnccdflvjsnog7mlr6rtdb25gilchfeyjxa\",\n"
      "    \"instanceId\": \"ocid1.instance.oc1.phx.abuw4ljrlsfiqw6vzzxb43vyypt4pkodawglp3wqxjqofakrwvou52gb6s5a\",\n"
      "    \"volumeId\": \"ocid1.volume.oc1.phx.abyhqljrgvttnlx73nmrwfaux7kcvzfs3s66izvxf2h4lgvyndsdsnoiwr5q\"\n"
      "}";
  ASSERT_EQ(body.size(), 316u);
  Input in{.method = "POST", .host = "iaas.us-phoenix-1.oraclecloud.com",
           .target = "/20160918/volumeAttachments", .body = body, .time = kTime, .date = kDate};
  auto s = Sign(in, kKeyId, *key);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->content_sha256, "V9Z20UJTvkvpJ50flBzKE32+6m2zJjweHpDMX/U4Uy0=");
  EXPECT_EQ(s->content_length, "316");
  EXPECT_THAT(s->signature, StartsWith("Mje8vIDPlwIHmD/cTDwRxE7HaAvBg16J"));
  EXPECT_THAT(s->authorization,
              HasSubstr("headers=\"date (request-target) host content-length content-type "
                        "x-content-sha256\""));
}

std::string EncryptedPem(const char* pass) {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                           const_cast<char*>(pass));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return pem;
}

TEST(OciSignature, DateComesFromTheClock) {
  EXPECT_EQ(HttpDate(kTime), "Sun, 05 Jan 2014 21:31:40 GMT");
  EXPECT_EQ(HttpDate(std::chrono::system_clock::time_point(std::chrono::seconds(1714651200))),
            "Thu, 02 May 2024 12:00:00 GMT");
}

TEST(OciSignature, EncryptedKeyNeedsItsPassPhraseAndNeverPrompts) {
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);  // a prompt would read nothing
  std::string pem = EncryptedPem("right phrase");
  ASSERT_THAT(pem, HasSubstr("ENCRYPTED"));
  auto good = PrivateKey::Load(pem, "right phrase");
  ASSERT_TRUE(good);
  EXPECT_TRUE(Sign({.host = "h", .target = "/", .time = kTime}, "k", *good));
  for (const char* pass : {"wrong phrase", ""}) {
    auto bad = PrivateKey::Load(pem, pass);
    ASSERT_FALSE(bad) << pass;
    EXPECT_EQ(bad.error().Text(), "private key could not be read");
  }
}

TEST(OciSignature, UnreadableKeysGiveOneTextWithoutKeyMaterial) {
  for (std::string pem : {std::string(), std::string("not a key"),
                          std::string(kOracleKey).substr(0, 200)}) {
    auto k = PrivateKey::Load(pem, "secret-phrase");
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Text(), "private key could not be read");
  }
}

}  // namespace
}  // namespace kit::ocisig
