/*
 * Checks the base64url functions against known pairs and malformed texts, then key parsing and
 * signing with a shared test key. The helpers rewrite that key as PKCS#1 PEM or bare DER, or make
 * an elliptic-curve key, so that both input paths of the parser and its algorithm check are
 * reached. Tokens are verified with the matching public key rather than compared with fixed text.
 */
#include "platform/jwt.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "platform/oauth2_testhelper.h"

namespace zb::platform {
namespace {

TEST(Base64URL, EncodesUnpaddedAndRoundTrips) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},  // the two URL-safe letters
      {std::string("\0\0", 2), "AAA"},
  };
  // Each pair is checked in both directions. The bytes fb ff bf split into 62, 63, 62, 63 and so
  // give "-_-_"; the two zero bytes need an explicit length, since a plain literal would end at
  // the first NUL.
  for (const Case& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.in), c.out) << c.out;
    Result<std::string> back = Base64URLDecode(c.out);
    ASSERT_TRUE(back.ok()) << c.out << ": " << back.error().message();
    EXPECT_EQ(*back, c.in);
  }
  // The padded form is accepted too.
  EXPECT_EQ(Base64URLDecode("Zm8=").value_or("x"), "fo");
  EXPECT_EQ(Base64URLDecode("Zg==").value_or("x"), "f");
}

TEST(Base64URL, RejectsWhatNoEncodingProduces) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"Zm9v+A", "illegal base64 data at input byte 4"},  // standard alphabet
      {"Zm9vY", "illegal base64 data at input byte 4"},   // one char left over
      {"Zh", "illegal base64 data at input byte 1"},      // stray low bits
      {"Zg=", "illegal base64 data at input byte 2"},     // half padding
      {"Z g", "illegal base64 data at input byte 1"},
  };
  // The reported position depends on which check fails. "Zm9vY" is refused for its length and
  // names its last character, 4, while "Zg=" names 2, where the text ends once its padding is
  // removed.
  for (const Case& c : cases) {
    Result<std::string> r = Base64URLDecode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
}

std::string DerOf(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, so it is copied into the string and
  // then released with OPENSSL_free.
  int n = i2d_PrivateKey(k, &der);
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return out;
}

std::string PKCS1Of(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  BIO* out = BIO_new(BIO_s_mem());
  // The traditional writer produces the "RSA PRIVATE KEY" block, where the ordinary one would
  // write PKCS#8.
  PEM_write_bio_PrivateKey_traditional(out, k, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(k);
  return testhelper::BioText(out);
}

std::string ECKeyPEM() {
  // A well-formed key of another algorithm: it parses, and is refused only by the check on the key
  // type.
  EVP_PKEY* k = EVP_EC_gen("P-256");
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, k, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(k);
  return testhelper::BioText(out);
}

TEST(ParseRSAPrivateKey, AcceptsEveryRSAFormAndSignsVerifiably) {
  const testhelper::KeyPair& kp = testhelper::TestKey();
  std::string pkcs1 = PKCS1Of(kp.private_pem);
  // Makes sure the conversion really gave the PKCS#1 form; otherwise the loop could test the same
  // form twice.
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  for (const std::string& form : {kp.private_pem, pkcs1, DerOf(kp.private_pem)}) {
    Result<std::shared_ptr<const RSAPrivateKey>> key = ParseRSAPrivateKey(form);
    ASSERT_TRUE(key.ok()) << key.error().message();
    nlohmann::ordered_json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    nlohmann::ordered_json claims = {{"iss", "me"}, {"n", 1}};
    Result<std::string> jwt = EncodeJWT(header, claims, **key);
    ASSERT_TRUE(jwt.ok());
    EXPECT_TRUE(testhelper::VerifyRS256(*jwt, kp.public_pem));
    testhelper::JWTParts parts = testhelper::SplitJWT(*jwt);
    // Members must appear in insertion order and without spaces, because the signature depends on
    // every byte.
    EXPECT_EQ(parts.header, R"({"alg":"RS256","typ":"JWT"})");
    EXPECT_EQ(parts.claims, R"({"iss":"me","n":1})");
    // A changed payload no longer verifies.
    std::string forged = Base64URLEncode(parts.header) + "." +
                         Base64URLEncode(R"({"iss":"you","n":1})") + jwt->substr(jwt->rfind('.'));
    // The forged token keeps the old header and signature, taken from the last dot onwards, and
    // changes just the claims.
    EXPECT_FALSE(testhelper::VerifyRS256(forged, kp.public_pem));
  }
}

TEST(ParseRSAPrivateKey, ErrorsNeverShowTheKey) {
  const std::string& pem = testhelper::TestKey().private_pem;
  std::string damaged = pem;
  // Overwrites 40 characters in the middle with "!", which is not a base64 character. The BEGIN
  // line stays intact, so the text still takes the PEM path and fails inside it.
  damaged.replace(damaged.size() / 2, 40, std::string(40, '!'));
  struct Case {
    std::string in, prefix;
  } cases[] = {
      {"", "private key should be a PEM or plain PKCS1 or PKCS8; parse error: "},
      {"not a key at all", "private key should be a PEM or plain PKCS1 or PKCS8; parse error: "},
      {damaged, "private key should be a PEM or plain PKCS1 or PKCS8; parse error: "},
      {ECKeyPEM(), "private key is invalid"},
  };
  // The empty and the plain-text inputs have no BEGIN line, so they are tried as DER and fail
  // there with the same prefix.
  for (const Case& c : cases) {
    auto r = ParseRSAPrivateKey(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    // Base64 text of a DER private key of this kind commonly begins with "MII", so finding it
    // would mean key material had reached the message.
    EXPECT_EQ(r.error().message().find("MII"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace zb::platform
