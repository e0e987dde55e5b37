/*
 * Splits a compact token at its two dots, decodes and parses the pieces, and checks the RS256
 * signature with OpenSSL. The format checks come first, so the key is read only for a token whose
 * header names RS256. The parsed header and claims are returned only after the signature has
 * verified; judging the values of the claims is left to the caller.
 */
#include "testing/e2e/jwt_verify.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "platform/error.h"
#include "platform/jwt.h"

namespace zb::e2e {

using platform::NewError;
using platform::Result;

Result<VerifiedJWT> VerifyJWT(std::string_view token, const std::string& public_pem) {
  size_t dot1 = token.find('.');
  // A missing first dot passes npos on, so one test covers both dots: "a.b" and "a.b.c.d" fail,
  // "a.b.c" passes.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return NewError("jwt: not three dot-separated parts");
  }
  auto header = platform::Base64URLDecode(token.substr(0, dot1));
  auto claims = platform::Base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = platform::Base64URLDecode(token.substr(dot2 + 1));
  if (!header.ok() || !claims.ok() || !sig.ok()) return NewError("jwt: bad base64");

  VerifiedJWT out;
  // The false argument turns exceptions off: malformed text gives a discarded value, which is no
  // object and fails the check below.
  out.header = nlohmann::ordered_json::parse(*header, nullptr, false);
  out.claims = nlohmann::ordered_json::parse(*claims, nullptr, false);
  if (!out.header.is_object() || !out.claims.is_object()) return NewError("jwt: bad JSON");
  if (out.header.value("alg", "") != "RS256") return NewError("jwt: algorithm is not RS256");

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return NewError("jwt: bad public key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The signature covers the encoded text as sent, not the decoded JSON: for "aa.bb.cc" dot2 is 5
  // and this is "aa.bb".
  const std::string_view signed_part = token.substr(0, dot2);
  bool ok =
      EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) == 1;
  if (!ok) return NewError("jwt: signature does not verify");
  return out;
}

}  // namespace zb::e2e
