#include "agent/imports/oracleBackup/ociapi/ociapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "agent/http/request.h"
#include "agent/imports/kit/status_error.h"
#include "agent/imports/oracleBackup/ociapi/operations.h"
#include "base/utils/clock.h"
#include "testsupport/httpfake/replay.h"
#include "testsupport/temp/temp.h"

namespace ociapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(OciRetryPolicy, WaitsByStatusAndAttempt) {
  struct Case {
    int status;
    std::optional<std::string_view> retry_after;
    int attempt;
    std::chrono::nanoseconds want;
  } cases[] = {
      {500, std::nullopt, 1, seconds(0)},
      {0, std::nullopt, 2, seconds(0)},
      {429, "10", 1, milliseconds(11000)},
      {429, "2", 3, milliseconds(2200)},
      {429, "0.5", 1, milliseconds(550)},
      {429, std::nullopt, 1, seconds(2)},
      {429, std::nullopt, 2, seconds(4)},
      {429, std::nullopt, 3, seconds(8)},
      {429, std::nullopt, 4, seconds(16)},
      {429, std::nullopt, 5, seconds(30)},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", 1, seconds(2)},
      {429, "-3", 2, seconds(4)},
      {429, "inf", 1, seconds(2)},
      {429, "nan", 1, seconds(2)},
      {429, "100000", 1, seconds(120)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryWait(c.status, c.retry_after, c.attempt), c.want)
        << c.status << " " << c.retry_after.value_or("-") << " " << c.attempt;
  }
}

TEST(OciRetryPolicy, RetriesOciDefaultSet) {
  EXPECT_TRUE(Retryable(0, ""));
  EXPECT_TRUE(Retryable(409, "IncorrectState"));
  EXPECT_FALSE(Retryable(409, "Conflict"));
  EXPECT_TRUE(Retryable(429, ""));
  EXPECT_TRUE(Retryable(500, ""));
  EXPECT_TRUE(Retryable(503, ""));
  EXPECT_FALSE(Retryable(501, ""));
  EXPECT_FALSE(Retryable(401, "NotAuthenticated"));
  EXPECT_FALSE(Retryable(404, "NotAuthorizedOrNotFound"));
}

std::string TestKey(std::string* public_pem) {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pkey);
  n = BIO_get_mem_data(bio, &data);
  public_pem->assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return pem;
}

TEST(OciClient, CreationChecksWhatSigningNeeds) {
  std::string pub;
  Config good{"ocid1.tenancy.oc1..t", "ocid1.user.oc1..u", "aa:bb", TestKey(&pub), "", "eu-frankfurt-1"};
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {[](Config& c) { c.TenancyOCID.clear(); }, "tenancy_ocid, user_ocid and fingerprint are required"},
      {[](Config& c) { c.Fingerprint.clear(); }, "tenancy_ocid, user_ocid and fingerprint are required"},
      {[](Config& c) { c.Region.clear(); }, "an OCI region is required"},
      {[](Config& c) { c.Region = "evil.com/x"; }, "invalid OCI region: evil.com/x"},
      {[](Config& c) { c.Region = "EU-Frankfurt-1"; }, "invalid OCI region: EU-Frankfurt-1"},
      {[](Config& c) { c.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIsecret\n"; },
       "private key could not be read"},
  };
  for (const auto& c : cases) {
    Config cfg = good;
    c.change(cfg);
    auto client = Client::Make(cfg, Service::kIdentity, nullptr);
    ASSERT_FALSE(client) << c.want;
    EXPECT_EQ(client.error().Text(), c.want);
  }
  EXPECT_TRUE(Client::Make(good, Service::kIdentity, nullptr));
  EXPECT_EQ(DefaultEndpoint(Service::kRecovery, "eu-frankfurt-1"),
            "https://recovery.eu-frankfurt-1.oci.oraclecloud.com/20210216");
  EXPECT_EQ(DefaultEndpoint(Service::kOpenSearch, "us-ashburn-1"),
            "https://search-indexing.us-ashburn-1.oci.oraclecloud.com/20180828");
}

// Verifies a recorded request's signature with the public key, independently of the signer.
bool VerifiesWith(const std::string& public_pem, const httpfake::RecordedRequest& r) {
  auto auth = r.Header("Authorization").value_or("");
  auto at = auth.find("signature=\"");
  if (at == std::string::npos || auth.find("headers=\"date (request-target) host\"") == std::string::npos) return false;
  std::string b64 = auth.substr(at + 11);
  b64.resize(b64.find('"'));
  std::string sig(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sig.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return false;
  sig.resize(static_cast<size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
  std::string signing = "date: " + r.Header("Date").value_or("") + "\n(request-target): get " +
                        r.target + "\nhost: " + r.Header("Host").value_or("");
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pkey && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signing.data()), signing.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

class OciClientOverLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = *httpfake::TestCa::Create(dir_.path());
    saved_ = http::DefaultClientSettings();
    auto settings = saved_;
    settings.ca_file = ca_.ca_file;
    http::SetDefaultClientSettings(settings);
    product_ = std::move(*httpfake::Replayer::Start(dir_.path(), ca_));
    config_ = {"ocid1.tenancy.oc1..t", "ocid1.user.oc1..u", "aa:bb", TestKey(&public_), "", "eu-frankfurt-1"};
    std::string base = product_->Url("/20160918");
    auto c = Client::Make(config_, Service::kBlockStorage,
                          [base](Service, std::string_view) { return base; });
    ASSERT_TRUE(c);
    client_.emplace(std::move(*c));
    client_->SetClockForTest(&clock_, &sleeper_);
  }
  void TearDown() override { http::SetDefaultClientSettings(saved_); }

  temp::Dir dir_{"oci-api"};
  httpfake::TestCa ca_;
  http::ClientSettings saved_;
  std::unique_ptr<httpfake::Replayer> product_;
  std::string public_;
  Config config_;
  utils::FakeClock clock_{std::chrono::system_clock::time_point(seconds(1714651200))};
  utils::RecordingSleeper sleeper_;
  std::optional<Client> client_;
};

TEST_F(OciClientOverLoopback, SignsWhatItSendsAndReadsPages) {
  product_->On("GET", "/20160918/volumes?compartmentId=ocid1.compartment.oc1..c&limit=500",
               httpfake::Reply::Status(200, R"([{"id":"v1","displayName":"data"}])")
                   .Header("opc-next-page", "p2"));
  product_->On("GET", "/20160918/volumes?compartmentId=ocid1.compartment.oc1..c&limit=500&page=p2",
               httpfake::Reply::Status(200, "[]"));
  product_->On("GET", "/20160918/volumes/ocid1.volume%2Fx", httpfake::Reply::Status(200, R"({"displayName":"d"})"));
  auto p1 = ListVolumes(*client_, "ocid1.compartment.oc1..c", "");
  ASSERT_TRUE(p1) << p1.error().Text();
  ASSERT_EQ(p1->items.size(), 1u);
  EXPECT_EQ(p1->items[0].DisplayName, "data");
  EXPECT_EQ(p1->next, "p2");
  auto p2 = ListVolumes(*client_, "ocid1.compartment.oc1..c", "p2");
  ASSERT_TRUE(p2);
  EXPECT_TRUE(p2->next.empty());
  ASSERT_TRUE(GetVolume(*client_, "ocid1.volume/x"));
  for (const auto& r : product_->Requests()) {
    EXPECT_TRUE(VerifiesWith(public_, r)) << r.target;
    EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(product_->port()));
    EXPECT_EQ(r.Header("Date"), "Thu, 02 May 2024 12:00:00 GMT");
    EXPECT_THAT(r.Header("Authorization").value_or(""),
                HasSubstr("keyId=\"ocid1.tenancy.oc1..t/ocid1.user.oc1..u/aa:bb\""));
  }
  EXPECT_TRUE(product_->Unmatched().empty());
}

TEST_F(OciClientOverLoopback, Faults) {
  product_->On("GET", "/20160918/volumes/a", httpfake::Reply::Status(429, "{}").Header("Retry-After", "10"))
      .Then(httpfake::Reply::Status(200, R"({"displayName":"a"})"));
  product_->On("GET", "/20160918/volumes/b",
               httpfake::Reply::Status(500, R"({"code":"InternalError","message":"boom"})"));
  product_->On("GET", "/20160918/volumes/c",
               httpfake::Reply::Status(401, R"({"code":"NotAuthenticated","message":"bad key"})")
                   .Header("opc-request-id", "req-1"));
  product_->On("GET", "/20160918/volumes/d",
               httpfake::Reply::Status(502, "<html>NotAuthorizedOrNotFound gateway</html>"));
  product_->On("GET", "/20160918/volumes/e", httpfake::Reply::Status(200, R"({"displayName":)"));
  product_->On("GET", "/20160918/volumes/f", httpfake::Reply::Status(200, R"({"displayName":5})"));

  ASSERT_TRUE(GetVolume(*client_, "a"));
  EXPECT_EQ(sleeper_.Sleeps(), std::vector<std::chrono::nanoseconds>{milliseconds(11000)});

  auto b = GetVolume(*client_, "b");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "GetVolume failed: status 500 Internal Server Error, code InternalError: boom");
  EXPECT_EQ(product_->RequestsTo("GET", "/20160918/volumes/b").size(), 5u);

  auto c = GetVolume(*client_, "c");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "GetVolume failed: status 401 Unauthorized, code NotAuthenticated: bad key (opc-request-id req-1)");
  EXPECT_EQ(kit::StatusOf(c.error()), 401);
  EXPECT_EQ(product_->RequestsTo("GET", "/20160918/volumes/c").size(), 1u);

  auto d = GetVolume(*client_, "d");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "GetVolume failed: status 502 Bad Gateway");

  for (const char* id : {"e", "f"}) {
    auto e = GetVolume(*client_, id);
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().Text(), HasSubstr("GetVolume: answer could not be read: "));
  }
  auto f = GetVolume(*client_, "f");
  EXPECT_THAT(f.error().Text(), HasSubstr("displayName"));
  for (const auto& err : {b.error().Text(), c.error().Text(), d.error().Text()}) {
    EXPECT_THAT(err, Not(HasSubstr("PRIVATE")));
    EXPECT_THAT(err, Not(HasSubstr("Signature")));
  }
}

}  // namespace
}  // namespace ociapi
