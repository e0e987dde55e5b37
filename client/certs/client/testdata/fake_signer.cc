// A stand-in certificate signer for the signer client's tests. It speaks
// the record protocol of codec.h on its standard input and output.
//
// Its one argument is the signer configuration file; besides "libs" it
// reads a "fake" object:
//   "key":   PEM private key file (RSA, EC or Ed25519)
//   "chain": PEM file of certificates, sent as the chain in DER
//   "log":   file that gets one line per request: the method name
//   "fail":  "chain" or "public" answer that method with an error;
//            "badpublic" sends bytes that are no public key;
//            "exit" reads the first request whole and ends without
//            answering it (reading it first makes the client's loss the
//            reply, never its write)
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/certs/client/codec.h"

using namespace zb::certs::client;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const EVP_MD* MD(Hash h) {
  switch (h) {
    case Hash::kSHA1: return EVP_sha1();
    case Hash::kSHA224: return EVP_sha224();
    case Hash::kSHA256: return EVP_sha256();
    case Hash::kSHA384: return EVP_sha384();
    case Hash::kSHA512: return EVP_sha512();
    default: return nullptr;
  }
}

bool SignDigest(EVP_PKEY* key, const std::string& digest, const SignerOpts& o, std::string* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1;
  if (ok && MD(o.hash)) ok = EVP_PKEY_CTX_set_signature_md(ctx, MD(o.hash)) == 1;
  if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    if (o.kind == SignerOpts::Kind::kPSS) {
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(o.salt_length)) == 1;
    } else {
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    }
  }
  size_t n = 0;
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  if (ok) ok = EVP_PKEY_sign(ctx, nullptr, &n, d, digest.size()) == 1;
  if (ok) {
    out->resize(n);
    ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(out->data()), &n, d, digest.size()) ==
         1;
    out->resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

void Answer(const std::string& method, uint64_t seq, const std::string& err,
            const std::string& body) {
  RecordWriter h;
  h.Bytes(method);
  h.U64(seq);
  h.Bytes(err);
  std::string msg = Frame(h.payload()) + Frame(err.empty() ? body : "");
  (void)WriteAll(1, msg);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterSignerOpts();
  if (argc != 2) {
    std::fprintf(stderr, "fake_signer: want one argument, got %d\n", argc - 1);
    return 2;
  }
  nlohmann::json cfg = nlohmann::json::parse(Slurp(argv[1]), nullptr, false);
  nlohmann::json fake =
      cfg.is_object() && cfg.contains("fake") ? cfg["fake"] : nlohmann::json::object();
  std::string fail = fake.value("fail", "");
  std::string log_path = fake.value("log", "");
  if (fail == "exit") {
    (void)ReadFrame(0);
    (void)ReadFrame(0);
    return 3;
  }

  std::string key_pem = Slurp(fake.value("key", ""));
  BIO* b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);

  std::vector<std::string> chain;
  std::string chain_pem = Slurp(fake.value("chain", ""));
  b = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(b);

  for (;;) {
    zb::platform::Result<std::string> hdr = ReadFrame(0);
    if (!hdr.ok()) break;
    zb::platform::Result<std::string> body = ReadFrame(0);
    if (!body.ok()) break;
    RecordReader h(*hdr);
    std::string method = h.Bytes().value_or("");
    uint64_t seq = h.U64().value_or(0);
    if (!log_path.empty()) {
      std::ofstream(log_path, std::ios::app) << method << "\n";
    }
    if (method == kCertificateChainMethod) {
      if (fail == "chain") {
        Answer(method, seq, "no chain today", "");
        continue;
      }
      RecordWriter w;
      w.List(chain);
      Answer(method, seq, "", w.payload());
    } else if (method == kPublicMethod) {
      RecordWriter w;
      if (fail == "public") {
        Answer(method, seq, "no public key today", "");
        continue;
      }
      if (fail == "badpublic" || key == nullptr) {
        w.Bytes("not a key");
      } else {
        unsigned char* der = nullptr;
        int n = i2d_PUBKEY(key, &der);
        w.Bytes(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
        OPENSSL_free(der);
      }
      Answer(method, seq, "", w.payload());
    } else if (method == kSignMethod) {
      RecordReader r(*body);
      zb::platform::Result<std::string> digest = r.Bytes();
      zb::platform::Result<SignerOpts> opts = r.Opts();
      std::string sig;
      if (!digest.ok() || !opts.ok()) {
        Answer(method, seq, "bad sign arguments", "");
      } else if (!SignDigest(key, *digest, *opts, &sig)) {
        Answer(method, seq, "signing failed", "");
      } else {
        RecordWriter w;
        w.Bytes(sig);
        Answer(method, seq, "", w.payload());
      }
    } else {
      Answer(method, seq, "rpc: can't find method " + method, "");
    }
  }
  // The client closed its end: a clean exit, for the leak checker too.
  EVP_PKEY_free(key);
  return 0;
}
