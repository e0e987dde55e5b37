// Fuzzes what reads a credentials file: the JSON record, the PEM key inside
// it and the self-signed JWTs made from it. A key is made once per process
// (none is committed): a file whose private_key is "@KEY@" gets it, so that
// the signing path is reached; every other private_key goes to the PEM
// parser as it stands. Nothing here may reach the network.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/context.h"
#include "platform/jwt.h"
#include "platform/oauth2.h"

namespace {

const std::string& FuzzKeyPEM() {
  static const std::string* pem = [] {
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    auto* s = new std::string(data, static_cast<size_t>(n));
    BIO_free(b);
    EVP_PKEY_free(pkey);
    return s;
  }();
  return *pem;
}

// Replaces the first "@KEY@" by the key's PEM text, JSON-escaped.
std::string WithKey(std::string text) {
  size_t at = text.find("@KEY@");
  if (at == std::string::npos) return text;
  std::string escaped;
  for (char c : FuzzKeyPEM()) {
    if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return text.replace(at, 5, escaped);
}

std::chrono::system_clock::time_point FixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::platform;
  const std::string json = WithKey(std::string(reinterpret_cast<const char*>(data), size));

  Result<CredentialsFile> f = ParseCredentialsFile(json);
  if (f.ok()) {
    (void)ParseRSAPrivateKey(f->private_key);
  } else {
    (void)f.error().message();
  }
  // A record that parses needs no network to become credentials; only a
  // token request would go out, and none is made here.
  Result<Credentials> c = CredentialsFromJSON(Background(), json, {"https://scope.example/a"});
  if (c.ok() && !f.ok()) __builtin_trap();
  if (!c.ok()) (void)c.error().message();

  for (int variant = 0; variant < 2; ++variant) {
    Result<std::shared_ptr<TokenSource>> ts =
        variant == 0 ? JWTAccessTokenSourceWithScope(json, {"a", "b"}, FixedNow)
                     : JWTAccessTokenSourceFromJSON(json, "https://aud.example/", FixedNow);
    if (!ts.ok()) {
      (void)ts.error().message();
      continue;
    }
    Result<Token> t = (*ts)->Token();
    if (t.ok()) {
      if (t->access_token.empty() || t->expiry <= FixedNow()) __builtin_trap();
      if (!Base64URLDecode(t->access_token.substr(0, t->access_token.find('.'))).ok())
        __builtin_trap();
    }
  }
  return 0;
}
