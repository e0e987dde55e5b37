// Test-only helpers for the certificate packages: keys and self-signed
// certificates made at test time (never committed), and a temporary
// directory that is removed with everything in it.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "testing/testutil.h"

namespace zb::certtest {

using ::zb::testutil::TempDir;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// "rsa2048", "rsa1024", "ec" (P-256) or "ed25519".
inline PKey GenKey(const std::string& kind) {
  if (kind == "rsa2048") return PKey(EVP_RSA_gen(2048));
  if (kind == "rsa1024") return PKey(EVP_RSA_gen(1024));
  if (kind == "ec") return PKey(EVP_EC_gen("P-256"));
  if (kind == "ed25519") return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return nullptr;
}

inline std::string BioString(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioString(b);
}

inline std::string PublicDER(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k, &der);
  std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return s;
}

// A self-signed certificate valid from `from` to `to` seconds relative to now.
inline std::string SelfSignedPEM(EVP_PKEY* k, const std::string& cn, long from = -3600,
                                 long to = 86400) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), to);
  X509_set_pubkey(x, k);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  bool ed = EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519;
  X509_sign(x, k, ed ? nullptr : EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  X509_free(x);
  return BioString(b);
}

inline std::string CertDER(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  return s;
}

// Whether `sig` verifies over `digest` with `k` (PKCS#1 v1.5 or PSS for RSA,
// ECDSA otherwise).
inline bool VerifyDigest(EVP_PKEY* k, const std::string& digest, const std::string& sig,
                         const EVP_MD* md, bool pss = false, int salt = 0) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1;
  if (ok && md) ok = EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
  if (ok && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1;
    if (ok && pss) ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt) == 1;
  }
  ok = ok &&
       EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// A fresh directory below $TMPDIR (or /tmp), removed on destruction.
// True when this process has no child left, running or unreaped.
inline bool NoChildren() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Sets an environment variable for a scope and restores it afterwards.
using ::zb::testutil::ScopedEnv;

}  // namespace zb::certtest
