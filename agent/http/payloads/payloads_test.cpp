#include "agent/http/payloads/payloads.h"
#include "testsupport/temp/temp.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace payloads {
namespace {

namespace fs = std::filesystem;

const std::string kSecret = "payload test secret";

// HMAC-SHA256 through OpenSSL's EVP_MAC interface (the code under test uses another one).
std::string ReferenceHmac(const std::string& key, const std::string& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  unsigned char out[32];
  size_t len = 0;
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MAC_final(ctx, out, &len, sizeof(out));
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::string hex;
  char b[3];
  for (size_t i = 0; i < len; ++i) {
    snprintf(b, sizeof(b), "%02x", out[i]);
    hex += b;
  }
  return hex;
}

size_t OpenFiles() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(SignatureTest, MatchesHmacSha256) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Signature("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The settings request signs zero bytes: fixed for a secret, and unlike "{}" or "null".
  const std::string empty = RetrieveConnectionParamsSignature(kSecret);
  EXPECT_EQ(empty, ReferenceHmac(kSecret, ""));
  EXPECT_EQ(empty, RetrieveConnectionParamsSignature(kSecret));
  EXPECT_NE(empty, Signature("{}", kSecret));
  EXPECT_NE(empty, Signature("null", kSecret));
  EXPECT_NE(empty, RetrieveConnectionParamsSignature("another secret"));
  EXPECT_EQ(Signature("x", ""), ReferenceHmac("", "x"));
}

TEST(SignatureTest, PayloadsAreSignedOverTheirExactJsonBytes) {
  struct Case {
    std::string name;
    utils::Result<std::string> got;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"plain agent id", AddConnectionSignature("2f1c-44", kSecret), R"({"agent_id":"2f1c-44"})"},
      {"empty agent id", AddConnectionSignature("", kSecret), R"({"agent_id":""})"},
      {"escapes", AddConnectionSignature("a<b>&c\"d\\e\nf\x01\xe2\x80\xa8\xff", kSecret),
       R"({"agent_id":"a\u003cb\u003e\u0026c\"d\\e\nf\u0001\u2028\ufffd"})"},
      {"log report",
       SendLogsSignature(2, "1.5.20", "2025-04-30 00:00:00", "2025-05-01 13:35:09", kSecret),
       R"({"current_version":"1.5.20","ended_at":"2025-05-01 13:35:09",)"
       R"("started_at":"2025-04-30 00:00:00","status":2})"},
      {"negative status", SendLogsSignature(-1, "<v>", "", "", kSecret),
       R"({"current_version":"\u003cv\u003e","ended_at":"","started_at":"","status":-1})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got) << c.name;
    EXPECT_EQ(*c.got, ReferenceHmac(kSecret, c.payload)) << c.name;
    EXPECT_EQ(c.got->size(), 64u);
    EXPECT_EQ(c.got->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(std::string(R"({"agent_id":""})").size(), 15u);
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty()) << tmp_.error();
    dir_ = tmp_.path();
  }
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }
  temp::Dir tmp_{"plv_payloads"};
  fs::path dir_;
};

TEST_F(FileTest, HashesFilesInAStream) {
  auto abc = Hash256FromFilePath(Write("abc", "abc"));
  ASSERT_TRUE(abc);
  EXPECT_EQ(*abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto empty = Hash256FromFilePath(Write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Larger than one read: compared with a one-shot digest.
  std::string big(200 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(big.data(), big.size(), d, &len, EVP_sha256(), nullptr);
  std::string want;
  char b[3];
  for (unsigned char c : d) {
    snprintf(b, sizeof(b), "%02x", c);
    want += b;
  }
  auto got = Hash256FromFilePath(Write("big", big));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

TEST_F(FileTest, UploadSignatureCarriesTheFileHashBeforeTheWindow) {
  const std::string path = Write("palvera_2025-05-01_13-45-09_.db", "abc");
  auto sig = ImportDataSignature(path, "2025-04-30 00:00:00", "2025-05-01 13:35:09", kSecret);
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig,
            ReferenceHmac(kSecret, R"({"data":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb41)"
                                   R"(0ff61f20015ad","ended_at":"2025-05-01 13:35:09",)"
                                   R"("started_at":"2025-04-30 00:00:00"})"));
}

TEST_F(FileTest, UnreadableFilesFailWithTheirTexts) {
  const size_t open_before = OpenFiles();
  const std::string missing = (dir_ / "missing.db").string();
  auto sig = ImportDataSignature(missing, "s", "e", kSecret);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Text(),
            "Error opening file: open " + missing + ": No such file or directory");

  // A folder opens but cannot be read.
  auto dir = Hash256FromFilePath(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "Error copying file: read " + dir_.string() + ": Is a directory");

  auto nul = Hash256FromFilePath(std::string("abc\0def", 7));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text().rfind("Error opening file: ", 0), 0u);
  EXPECT_EQ(OpenFiles(), open_before);
}

}  // namespace
}  // namespace payloads
