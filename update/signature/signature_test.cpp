#include "update/signature/signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace signature {
namespace {

struct Keys {
  std::string privatePem, publicPem;
};

Keys MakeKeys(const char* type = "ED25519") {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  Keys k;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  k.privatePem.assign(p, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  n = BIO_get_mem_data(b, &p);
  k.publicPem.assign(p, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(key);
  return k;
}

const Manifest kManifest{"1.5.21", "Linux/X64", "kestrum",
                         "b5bb9d8014a0f9b1d61e21e796d78dccdf1352f23cd32812f4850b878ae4944c"};

TEST(SignatureTest, SignedManifestVerifiesAndRoundTrips) {
  Keys k = MakeKeys();
  auto sig = Sign(kManifest, k.privatePem);
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_EQ(sig->rfind(ManifestText(kManifest) + "signature=", 0), 0u);
  EXPECT_EQ(sig->back(), '\n');
  auto m = Verify(*sig, k.publicPem);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, kManifest);
  EXPECT_TRUE(Check(*sig, k.publicPem, kManifest));
}

TEST(SignatureTest, RefusesWhatIsNotSignedByTheKeyOrNotWhatWasAsked) {
  Keys k = MakeKeys();
  Keys other = MakeKeys();
  std::string sig = *Sign(kManifest, k.privatePem);
  std::string tampered = sig;
  tampered.replace(tampered.find("1.5.21"), 6, "1.5.22");

  Manifest older = kManifest;
  older.version = "1.5.20";
  Manifest otherSha = kManifest;
  otherSha.sha256[0] = 'c';
  Manifest windows = kManifest;
  windows.platform = "Windows/X64";

  struct Case {
    std::string sig, key;
    Manifest expected;
    std::string want;
  };
  const Case cases[] = {
      {sig, other.publicPem, kManifest, "signature does not verify with the updater's public key"},
      {tampered, k.publicPem, kManifest, "signature does not verify with the updater's public key"},
      {sig, "", kManifest, "no public key for checking published programs"},
      {sig, "not a key", kManifest, "the public key is not an Ed25519 key in PEM form"},
      {sig, MakeKeys("X25519").publicPem, kManifest,
       "the public key is not an Ed25519 key in PEM form"},
      {sig, k.publicPem, older, "signed manifest names version \"1.5.21\", expected \"1.5.20\""},
      {sig, k.publicPem, windows,
       "signed manifest names platform \"Linux/X64\", expected \"Windows/X64\""},
      {sig, k.publicPem, otherSha,
       "the downloaded program's SHA-256 " + otherSha.sha256 +
           " differs from the signed manifest's " + kManifest.sha256},
      {"", k.publicPem, kManifest,
       "signature file is malformed: line \"version\" missing or not ended"},
      {ManifestText(kManifest), k.publicPem, kManifest,
       "signature file is malformed: line \"signature\" missing or not ended"},
      {ManifestText(kManifest) + "signature=AAAA\n", k.publicPem, kManifest,
       "signature file is malformed: the signature is not 64 bytes in Base64"},
      {sig + "extra\n", k.publicPem, kManifest,
       "signature file is malformed: text after the signature"},
      {"program=kestrum\n" + sig, k.publicPem, kManifest,
       "signature file is malformed: expected line \"version=...\""},
      {std::string(5000, 'x'), k.publicPem, kManifest,
       "signature file is malformed: longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    auto s = Check(c.sig, c.key, c.expected);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
  }
}

TEST(SignatureTest, FileSha256) {
  std::string path = ::testing::TempDir() + "/plv_sha_input";
  std::ofstream(path) << "hello\n";
  auto sha = FileSha256(path);
  std::remove(path.c_str());
  ASSERT_TRUE(sha) << sha.error().Text();
  EXPECT_EQ(*sha, "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
  EXPECT_FALSE(FileSha256(path));
}

}  // namespace
}  // namespace signature
