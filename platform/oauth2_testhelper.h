// Test-only helpers for the OAuth2 layer's tests: RSA keys made at test
// time (never committed), JWT verification, credential files and a loopback
// HTTP server that records what it receives.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/jwt.h"

namespace zb::platform::testhelper {

struct KeyPair {
  std::string private_pem;  // PKCS#8
  std::string public_pem;
};

inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

// One fresh 2048-bit key per test binary.
inline const KeyPair& TestKey() {
  static const KeyPair* kp = [] {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    auto* out = new KeyPair;
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    out->private_pem = BioText(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, pkey);
    out->public_pem = BioText(b);
    EVP_PKEY_free(pkey);
    return out;
  }();
  return *kp;
}

// Whether `jwt`'s signature verifies with `public_pem` under RS256.
inline bool VerifyRS256(const std::string& jwt, const std::string& public_pem) {
  size_t last = jwt.rfind('.');
  if (last == std::string::npos) return false;
  Result<std::string> sig = Base64URLDecode(jwt.substr(last + 1));
  if (!sig.ok()) return false;
  BIO* b = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!pub) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string input = jwt.substr(0, last);
  bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pub);
  return ok;
}

// The decoded header and claims segments of a JWT, as text.
struct JWTParts {
  std::string header, claims;
};
inline JWTParts SplitJWT(const std::string& jwt) {
  JWTParts p;
  size_t a = jwt.find('.'), b = jwt.rfind('.');
  if (a == std::string::npos || a == b) return p;
  p.header = Base64URLDecode(jwt.substr(0, a)).value_or("");
  p.claims = Base64URLDecode(jwt.substr(a + 1, b - a - 1)).value_or("");
  return p;
}

inline std::string ServiceAccountJSON(const std::string& token_uri,
                                      const std::string& key_id = "kid-1") {
  nlohmann::json j = {{"type", "service_account"},
                      {"project_id", "proj-sa"},
                      {"quota_project_id", "quota-sa"},
                      {"private_key_id", key_id},
                      {"private_key", TestKey().private_pem},
                      {"client_email", "sa@proj-sa.example"},
                      {"client_id", "1234"}};
  if (!token_uri.empty()) j["token_uri"] = token_uri;
  return j.dump();
}

inline std::string AuthorizedUserJSON(const std::string& token_uri) {
  nlohmann::json j = {{"type", "authorized_user"},
                      {"client_id", "cid"},
                      {"client_secret", "sec ret"},
                      {"refresh_token", "r/1"},
                      {"quota_project_id", "quota-user"}};
  if (!token_uri.empty()) j["token_uri"] = token_uri;
  return j.dump();
}

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, served on its
// own thread; stopped and joined on destruction.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { Stop(); }

  httplib::Server& server() { return srv_; }

  void Start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it.
    for (int i = 0; i < 5000 && !srv_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(srv_.is_running());
  }
  void Stop() {
    if (thread_.joinable()) {
      srv_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace zb::platform::testhelper
