#include "client/certs/keyengine/keyengine.h"

// The engine interface is deprecated in OpenSSL 3 but is what libgrpc
// loads keys through.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/init.h"

namespace zb::certs::keyengine {
namespace {

using platform::NewError;
using platform::Result;

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<client::Signer>> keys;
  int next = 1;
};
Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

// The ex-data slots that tie a key to its signer.
int RSAIndex() {
  static const int i = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return i;
}
int ECIndex() {
  static const int i = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return i;
}

client::Signer* SignerOf(EVP_PKEY* pkey) {
  if (pkey == nullptr) return nullptr;
  if (const RSA* rsa = EVP_PKEY_get0_RSA(pkey)) {
    return static_cast<client::Signer*>(RSA_get_ex_data(rsa, RSAIndex()));
  }
  if (const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey)) {
    return static_cast<client::Signer*>(EC_KEY_get_ex_data(ec, ECIndex()));
  }
  return nullptr;
}

client::Hash HashOf(const EVP_MD* md) {
  switch (md ? EVP_MD_get_type(md) : NID_undef) {
    case NID_sha1: return client::Hash::kSHA1;
    case NID_sha224: return client::Hash::kSHA224;
    case NID_sha256: return client::Hash::kSHA256;
    case NID_sha384: return client::Hash::kSHA384;
    case NID_sha512: return client::Hash::kSHA512;
    default: return client::Hash::kNone;
  }
}

// The sign operation of both key types: the digest and the options the
// caller set on the context go to the signer.
int SignWithSigner(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                   size_t tbslen) {
  EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  client::Signer* signer = SignerOf(pkey);
  if (signer == nullptr) return 0;
  const size_t max = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  if (sig == nullptr) {
    *siglen = max;
    return 1;
  }
  const EVP_MD* md = nullptr;
  if (EVP_PKEY_CTX_get_signature_md(ctx, &md) <= 0) md = nullptr;
  const client::Hash hash = HashOf(md);
  client::SignerOpts opts = client::SignerOpts::ForHash(hash);
  if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) {
    int padding = RSA_PKCS1_PADDING;
    if (EVP_PKEY_CTX_get_rsa_padding(ctx, &padding) <= 0) return 0;
    if (padding == RSA_PKCS1_PSS_PADDING) {
      int salt = RSA_PSS_SALTLEN_DIGEST;
      if (EVP_PKEY_CTX_get_rsa_pss_saltlen(ctx, &salt) <= 0) return 0;
      // The two special lengths TLS uses: the digest's size, or as much as
      // fits (which the signer reads as 0, "as large as possible").
      if (salt == RSA_PSS_SALTLEN_DIGEST) salt = static_cast<int>(client::HashSize(hash));
      if (salt < 0) salt = 0;
      opts = client::SignerOpts::PSS(salt, hash);
    } else if (padding != RSA_PKCS1_PADDING) {
      return 0;
    }
  }
  Result<std::string> out =
      signer->Sign(std::string_view(reinterpret_cast<const char*>(tbs), tbslen), opts);
  if (!out.ok() || out->size() > max || out->size() > *siglen) return 0;
  std::memcpy(sig, out->data(), out->size());
  *siglen = out->size();
  return 1;
}

EVP_PKEY_METHOD* MethodFor(int nid) {
  const EVP_PKEY_METHOD* base = EVP_PKEY_meth_find(nid);
  if (base == nullptr) return nullptr;
  EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(nid, 0);
  if (m == nullptr) return nullptr;
  EVP_PKEY_meth_copy(m, base);
  int (*init)(EVP_PKEY_CTX*) = nullptr;
  int (*sign)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;
  EVP_PKEY_meth_get_sign(base, &init, &sign);
  EVP_PKEY_meth_set_sign(m, init, SignWithSigner);
  return m;
}

// The methods serve only keys bound to the engine. libgrpc makes the engine
// the default for everything it offers when it loads a key; an empty list of
// key types keeps every other key of the process (the server's own, those
// of other TLS clients) on the library's methods.
int PkeyMeths(ENGINE*, EVP_PKEY_METHOD** pmeth, const int** nids, int nid) {
  static EVP_PKEY_METHOD* rsa = MethodFor(EVP_PKEY_RSA);
  static EVP_PKEY_METHOD* ec = MethodFor(EVP_PKEY_EC);
  static const int kNone[] = {0};
  if (pmeth == nullptr) {
    *nids = kNone;
    return 0;
  }
  *pmeth = nid == EVP_PKEY_RSA ? rsa : nid == EVP_PKEY_EC ? ec : nullptr;
  return *pmeth != nullptr ? 1 : 0;
}

// A legacy key with the signer's public half, bound to the engine so that
// its sign operations come here.
EVP_PKEY* LoadKey(ENGINE* e, const char* key_id, UI_METHOD*, void*) {
  std::shared_ptr<client::Signer> signer;
  {
    std::lock_guard<std::mutex> l(R().mu);
    auto it = R().keys.find(key_id ? key_id : "");
    if (it == R().keys.end()) return nullptr;
    signer = it->second;
  }
  const std::string& der = signer->PublicDER();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pub == nullptr) return nullptr;
  EVP_PKEY* key = EVP_PKEY_new();
  bool ok = key != nullptr;
  if (ok && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA) {
    RSA* rsa = EVP_PKEY_get1_RSA(pub);
    ok = rsa != nullptr && RSA_set_ex_data(rsa, RSAIndex(), signer.get()) == 1 &&
         EVP_PKEY_assign_RSA(key, rsa) == 1;
    if (!ok && rsa) RSA_free(rsa);
  } else if (ok && EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC) {
    EC_KEY* ec = EVP_PKEY_get1_EC_KEY(pub);
    ok = ec != nullptr && EC_KEY_set_ex_data(ec, ECIndex(), signer.get()) == 1 &&
         EVP_PKEY_assign_EC_KEY(key, ec) == 1;
    if (!ok && ec) EC_KEY_free(ec);
  } else {
    ok = false;
  }
  EVP_PKEY_free(pub);
  if (ok) ok = EVP_PKEY_set1_engine(key, e) == 1;
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

// Registered once and kept for the life of the process: keys loaded through
// it may outlive any caller, and OpenSSL's clean-up at exit may drop the
// engine list before they go.
ENGINE* volatile registeredEngine = nullptr;

bool RegisterEngine() {
  static const bool ok = [] {
    ENGINE* e = ENGINE_new();
    if (e == nullptr) return false;
    bool good = ENGINE_set_id(e, kEngineID) == 1 &&
                ENGINE_set_name(e, "keys of the certificate signer") == 1 &&
                ENGINE_set_load_privkey_function(e, LoadKey) == 1 &&
                ENGINE_set_pkey_meths(e, PkeyMeths) == 1 && ENGINE_add(e) == 1;
    if (!good) {
      ENGINE_free(e);
      return false;
    }
    registeredEngine = e;
    return true;
  }();
  return ok;
}

}  // namespace

Result<std::string> KeyReference(std::shared_ptr<client::Signer> signer) {
  if (!signer) return NewError("keyengine: no signer");
  const std::string& der = signer->PublicDER();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pub == nullptr) return NewError("keyengine: the signer's public key does not parse");
  const int type = EVP_PKEY_get_base_id(pub);
  EVP_PKEY_free(pub);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC)
    return NewError("keyengine: unsupported public key type");
  if (!RegisterEngine()) return NewError("keyengine: cannot register the engine");
  std::lock_guard<std::mutex> l(R().mu);
  // A signer is registered once, however often its certificate is used.
  for (const auto& [key_id, known] : R().keys) {
    if (known == signer) return std::string("engine:") + kEngineID + ":" + key_id;
  }
  const std::string id = std::to_string(R().next++);
  R().keys[id] = std::move(signer);
  return std::string("engine:") + kEngineID + ":" + id;
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    client::Init();
  });
}

}  // namespace zb::certs::keyengine
