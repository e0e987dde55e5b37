// Fuzzes what the certificate sources read from outside: the PEM text a
// provider command prints (chain and key), a DER leaf's validity, the
// secure-connect metadata file and the signer configuration file, and the
// environment expansion of configured paths. The first byte picks the
// reader. Nothing is started: a source is only built, never asked for a
// certificate, so no configured command runs.
//
// No key is committed: "@PAIR@" in a PEM input becomes a certificate and its
// key made once per process, "@CERT@" the certificate alone, "@KEY@" the key
// of another pair, so that the matching paths are reached.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/certs/cert/cert.h"
#include "client/certs/util/util.h"
#include "platform/os.h"
#include "testing/fuzzscratch.h"

namespace {

std::string Bio(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

struct Pair {
  std::string cert, key;
};

Pair MakePair(const char* cn) {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, k);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, k, EVP_sha256());
  Pair p;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  p.cert = Bio(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  p.key = Bio(b);
  X509_free(x);
  EVP_PKEY_free(k);
  return p;
}

void Substitute(std::string* s, const std::string& marker, const std::string& with) {
  for (size_t at = s->find(marker); at != std::string::npos; at = s->find(marker, at + with.size()))
    s->replace(at, marker.size(), with);
}

const std::string& ScratchFile() { return zb::testutil::FuzzScratchFile(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb;
  static const Pair a = MakePair("a"), b = MakePair("b");
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      Substitute(&in, "@PAIR@", a.cert + a.key);
      Substitute(&in, "@CERT@", a.cert);
      Substitute(&in, "@KEY@", b.key);
      platform::Result<cert::Certificate> c = cert::X509KeyPair(in);
      if (c.ok()) {
        if (c->chain.empty() || c->private_key_pem.empty()) __builtin_trap();
        (void)c->ChainPEM();
        (void)cert::IsCertificateExpired(*c, std::chrono::system_clock::now());
      } else {
        (void)c.error().message();
      }
      cert::Certificate raw;
      raw.chain.push_back(in);
      (void)cert::IsCertificateExpired(raw, std::chrono::system_clock::now());
      break;
    }
    case 1: {
      if (platform::WriteFile(ScratchFile(), in, 0600)) return 0;
      platform::Result<cert::Source> s = cert::NewSecureConnectSource(ScratchFile());
      if (!s.ok()) (void)s.error().message();
      break;
    }
    case 2: {
      if (platform::WriteFile(ScratchFile(), in, 0600)) return 0;
      platform::Result<std::string> p = certs::util::LoadSignerBinaryPath(ScratchFile());
      if (p.ok() && p->empty()) __builtin_trap();
      if (!p.ok()) (void)p.error().message();
      break;
    }
    default:
      setenv("CERT_FUZZ_VAR", "value", 1);
      (void)cert::ExpandEnv(in);
      break;
  }
  return 0;
}
