// JSON Web Tokens signed with RS256, and the unpadded URL-safe base64 they
// are written in.
//
//   Result<std::shared_ptr<const RSAPrivateKey>> key = ParseRSAPrivateKey(pem);
//   nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
//   Result<std::string> jwt = EncodeJWT(header, claims, **key);
//
// Keys never leave this layer in text form and are never printed; parse
// errors say what was wrong without showing the key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace zb::platform {

// URL-safe base64 without padding.
std::string Base64URLEncode(std::string_view data);
// Accepts the unpadded and the padded form. Fails with
// "illegal base64 data at input byte N".
Result<std::string> Base64URLDecode(std::string_view text);

// An RSA private key held by OpenSSL.
class RSAPrivateKey {
 public:
  explicit RSAPrivateKey(EVP_PKEY* pkey) : pkey_(pkey) {}
  ~RSAPrivateKey();
  RSAPrivateKey(const RSAPrivateKey&) = delete;
  RSAPrivateKey& operator=(const RSAPrivateKey&) = delete;

  // RSASSA-PKCS1-v1_5 with SHA-256 over `data`.
  Result<std::string> SignRS256(std::string_view data) const;

 private:
  EVP_PKEY* pkey_;
};

// A PEM block ("PRIVATE KEY" in PKCS#8 or "RSA PRIVATE KEY" in PKCS#1), or
// the same DER bytes without PEM armour. Errors: "private key should be a
// PEM or plain PKCS1 or PKCS8; parse error: ..." and, for a key of another
// algorithm, "private key is invalid".
Result<std::shared_ptr<const RSAPrivateKey>> ParseRSAPrivateKey(std::string_view pem);

// base64url(header) "." base64url(claims) "." base64url(signature), the JSON
// written compactly in the members' insertion order.
Result<std::string> EncodeJWT(const nlohmann::ordered_json& header,
                              const nlohmann::ordered_json& claims, const RSAPrivateKey& key);

}  // namespace zb::platform
