/*
 * Makes a throwaway certificate authority and a server certificate signed by it, and writes them
 * as PEM files for a TLS test. The CA certificate is built first, because the server certificate
 * takes its issuer name and key identifier from it. The CA's private key stays in memory and is
 * freed on return, so nothing more can be signed with it afterwards. Keys, certificates and output
 * files sit in owning pointers, so early returns release them.
 */
#include "testsupport/httpfake/testca.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace httpfake {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* f) const { std::fclose(f); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// Reports the oldest entry of the thread's OpenSSL error queue and empties the rest, so a later
// failure does not show a stale cause. With an empty queue the text is just `what`.
utils::Error OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return utils::Error(what + (buf[0] ? std::string(": ") + buf : std::string()));
}

Ptr<EVP_PKEY> NewKey() { return Ptr<EVP_PKEY>(EVP_EC_gen("P-256")); }

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subject_key`, signed by `issuer_key` (self-signed when issuer is null).
Ptr<X509> MakeCert(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer,
                   EVP_PKEY* issuer_key, long serial, bool is_ca) {
  Ptr<X509> cert(X509_new());
  if (!cert) return nullptr;
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from a day ago, so a clock running somewhat behind still accepts the certificate, until
  // 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
  X509_set_pubkey(c, subject_key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // When self-signed, the issuer name is read from this same certificate, so the subject must be
  // filled in by now.
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  // "hash" is computed from the subject's public key, which therefore has to be set earlier.
  bool ok = AddExt(c, signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    ok = ok && AddExt(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(c, signer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(c, signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(c, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
         AddExt(c, signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all fields and extensions. X509_sign returns
  // the signature's size, 0 on failure.
  if (!ok || X509_sign(c, issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes the certificate if there is one, otherwise the key, unencrypted, so it loads without a
// passphrase.
utils::Status WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  Ptr<FILE> f(std::fopen(path.c_str(), "wb"));
  if (!f) return utils::Fail("cannot create \"" + path + "\"");
  bool ok = cert ? PEM_write_X509(f.get(), cert) == 1
                 : PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) return utils::Fail(OpenSslError("cannot write \"" + path + "\""));
  return {};
}

}  // namespace

utils::Result<TestCa> TestCa::Create(const std::string& dir, const std::string& prefix) {
  Ptr<EVP_PKEY> ca_key = NewKey();
  Ptr<EVP_PKEY> server_key = NewKey();
  if (!ca_key || !server_key) return utils::Fail(OpenSslError("cannot make a key"));
  Ptr<X509> ca = MakeCert(ca_key.get(), prefix + " CA", nullptr, ca_key.get(), 1, true);
  if (!ca) return utils::Fail(OpenSslError("cannot make the CA certificate"));
  // Serial 2, as the CA's own certificate has 1 and an issuer's serials must differ.
  Ptr<X509> server = MakeCert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
  if (!server) return utils::Fail(OpenSslError("cannot make the server certificate"));

  TestCa out;
  out.ca_file = dir + "/" + prefix + "-ca.pem";
  out.cert_file = dir + "/" + prefix + "-server.pem";
  out.key_file = dir + "/" + prefix + "-server.key";
  if (auto st = WritePem(out.ca_file, ca.get(), nullptr); !st) return utils::Fail(st.error());
  if (auto st = WritePem(out.cert_file, server.get(), nullptr); !st) return utils::Fail(st.error());
  if (auto st = WritePem(out.key_file, nullptr, server_key.get()); !st) {
    return utils::Fail(st.error());
  }
  return out;
}

}  // namespace httpfake
