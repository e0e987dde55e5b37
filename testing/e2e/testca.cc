/*
 * Makes P-256 certificates and RSA keys with OpenSSL and gives them out as PEM text. MakeCA and
 * MakeServerCert follow one order: generate a key, let NewCert fill in the common fields, set the
 * issuer, add the extensions, and sign last, because the signature covers all of these.
 * MakeServerCert parses the CA's PEM back into objects, so a KeyPair is all that passes between
 * the two calls.
 */
#include "testing/e2e/testca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zb::e2e {
namespace {

using platform::Error;
using platform::NewError;
using platform::Result;

// One deleter with an overload per OpenSSL type, so the aliases below release their objects on
// early returns too.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  // This only yields a pointer into the BIO's own buffer, so the text must be copied before the
  // caller's Bio frees it.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The null cipher and passphrase leave the key unencrypted, so ReadKey can load it without a
// password.
std::string KeyPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

std::string CertPem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  return BioText(b.get());
}

// Builds an extension from OpenSSL's configuration-style text and appends it to `cert`. The value
// "hash" is computed from the subject's public key, so NewCert must have set the key already.
// X509_add_ext stores a copy, which is why `ext` is freed here whether or not it succeeds.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert NewCert(EVP_PKEY* key, const std::string& cn) {
  Cert c(X509_new());
  // Versions are encoded from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit (0xff becomes 0x7f) leaves 127 random bits, and the encoded integer then
  // needs no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Valid from an hour ago, so a peer whose clock runs a little behind still accepts it, until
  // 604800 seconds (seven days) from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

Result<PKey> ReadKey(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (!k) return NewError("testca: bad private key");
  return PKey(k);
}

Result<Cert> ReadCert(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
  if (!c) return NewError("testca: bad certificate");
  return Cert(c);
}

}  // namespace

Result<KeyPair> MakeCA(const std::string& common_name) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return NewError("testca: key generation failed");
  Cert c = NewCert(key.get(), common_name);
  // Issuer equal to subject, together with signing by its own key below, makes this a self-signed
  // root.
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  if (!AddExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(c.get(), c.get(), NID_subject_key_identifier, "hash")) {
    return NewError("testca: extension failed");
  }
  if (X509_sign(c.get(), key.get(), EVP_sha256()) == 0) return NewError("testca: signing failed");
  return KeyPair{CertPem(c.get()), KeyPem(key.get())};
}

Result<KeyPair> MakeServerCert(const KeyPair& ca, const std::vector<std::string>& dns_names) {
  auto ca_key = ReadKey(ca.key_pem);
  if (!ca_key.ok()) return ca_key.error();
  auto ca_cert = ReadCert(ca.cert_pem);
  if (!ca_cert.ok()) return ca_cert.error();
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return NewError("testca: key generation failed");
  Cert c = NewCert(key.get(), dns_names.empty() ? "localhost" : dns_names.front());
  // Must equal the CA's subject, since a verifier looks for the issuer by name.
  X509_set_issuer_name(c.get(), X509_get_subject_name(ca_cert->get()));
  std::string san;
  for (const auto& n : dns_names) san += "DNS:" + n + ",";
  san += "IP:127.0.0.1";
  if (!AddExt(c.get(), ca_cert->get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(c.get(), ca_cert->get(), NID_key_usage,
              "critical,digitalSignature,keyEncipherment") ||
      !AddExt(c.get(), ca_cert->get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(c.get(), ca_cert->get(), NID_subject_alt_name, san.c_str())) {
    return NewError("testca: extension failed");
  }
  // The CA's key signs, while the certificate and the returned pair carry the new key.
  if (X509_sign(c.get(), ca_key->get(), EVP_sha256()) == 0)
    return NewError("testca: signing failed");
  return KeyPair{CertPem(c.get()), KeyPem(key.get())};
}

Result<RsaKey> MakeRSAKey(int bits) {
  PKey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return NewError("testca: RSA key generation failed");
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(b.get(), key.get());
  return RsaKey{BioText(b.get()), KeyPem(key.get())};
}

}  // namespace zb::e2e
