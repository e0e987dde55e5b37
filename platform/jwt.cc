/*
 * Builds signed tokens: header and claims become compact JSON, each is base64url-encoded, and the
 * two joined by a dot are signed with an RSA key held by OpenSSL. Parsing yields the shared key
 * object that signing then uses. OpenSSL reports failures through a per-thread error queue, which
 * the code here reads and empties so that a message carries the reason for its own failure.
 */
#include "platform/jwt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/fmt.h"

namespace zb::platform {
namespace {

// Indexed by a 6-bit value from 0 to 63; the last two characters replace the "+" and "/" of
// standard base64.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The reason of the most recent OpenSSL failure; clears the queue so that a
// stale entry never shows up in a later, unrelated error.
std::string OpenSSLReason() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : "unknown error";
  } else {
    text = "unknown error";
  }
  ERR_clear_error();
  return text;
}

// Never asks for a passphrase: an encrypted key is a parse failure here,
// not a prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Invalid UTF-8 in a member is replaced rather than thrown about.
std::string Compact(const nlohmann::ordered_json& j) {
  // An indent of -1 writes everything on one line without extra spaces.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // Room for the padded length, rounded up to whole groups of four; the real output can be one or
  // two characters shorter.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Each byte goes through uint8_t first, because a plain char may be signed and a value such as
    // 0xFB would then spill ones into the higher bits.
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint8_t(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One byte left gives two characters: "f" is 0x66, whose bits split into 25 and 32, giving "Zg".
  // The unused low bits are zero, which the decoder insists on.
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  size_t end = text.size();
  size_t pad = 0;
  while (end > 0 && text[end - 1] == '=' && pad < 2) {
    --end;
    ++pad;
  }
  // Padding, when present, must complete the last group.
  if (pad > 0 && text.size() % 4 != 0)
    return Errorf("illegal base64 data at input byte %d", int64_t(end));
  // A single leftover character holds 6 bits, too few for a byte, so no encoder can have produced
  // that length.
  if (end % 4 == 1) return Errorf("illegal base64 data at input byte %d", int64_t(end - 1));
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return Errorf("illegal base64 data at input byte %d", int64_t(i));
    // Old bits simply shift out at the top of the unsigned accumulator. Just the lowest `bits`
    // bits are still waiting to be written, and after each step there are at most 6 of them.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Bits left over after the last byte must be zero, or the text is not
  // the encoding of any byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Errorf("illegal base64 data at input byte %d", int64_t(end - 1));
  }
  return out;
}

// The object owns the key handle, which is why the class cannot be copied: two owners would free
// it twice.
RSAPrivateKey::~RSAPrivateKey() { EVP_PKEY_free(pkey_); }

Result<std::string> RSAPrivateKey::SignRS256(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return NewError("jwt: cannot sign: out of memory");
  std::string sig;
  size_t len = 0;
  // With no buffer, the first EVP_DigestSign call only reports how much room the signature may
  // need. The second writes it and sets len to the real size, to which the string is then cut.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey_) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Errorf("jwt: cannot sign: %s", OpenSSLReason());
  return sig;
}

Result<std::shared_ptr<const RSAPrivateKey>> ParseRSAPrivateKey(std::string_view pem) {
  ERR_clear_error();
  EVP_PKEY* pkey = nullptr;
  if (pem.find("-----BEGIN") != std::string_view::npos) {
    // The BIO reads the caller's bytes in place, without a copy, so it is freed before this
    // function returns.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio) {
      pkey = PEM_read_bio_PrivateKey(bio, nullptr, &NoPassphrase, nullptr);
      BIO_free(bio);
    }
  } else {
    // The decoder moves the pointer it is given forward, hence a local one.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pem.data());
    pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pem.size()));
  }
  if (!pkey) {
    return Errorf("private key should be a PEM or plain PKCS1 or PKCS8; parse error: %s",
                  OpenSSLReason());
  }
  // Signing does not empty the queue before it starts, so whatever parsing left there is dropped
  // here.
  ERR_clear_error();
  if (EVP_PKEY_base_id(pkey) != EVP_PKEY_RSA) {
    // No RSAPrivateKey owns the handle yet, so it must be freed by hand on this path.
    EVP_PKEY_free(pkey);
    return NewError("private key is invalid");
  }
  return std::shared_ptr<const RSAPrivateKey>(std::make_shared<RSAPrivateKey>(pkey));
}

Result<std::string> EncodeJWT(const nlohmann::ordered_json& header,
                              const nlohmann::ordered_json& claims, const RSAPrivateKey& key) {
  // The signature covers this exact text, which is reused as the start of the result. Encoding the
  // JSON a second time for the output would risk a mismatch.
  std::string signing_input =
      Base64URLEncode(Compact(header)) + "." + Base64URLEncode(Compact(claims));
  Result<std::string> sig = key.SignRS256(signing_input);
  if (!sig.ok()) return sig.error();
  return signing_input + "." + Base64URLEncode(*sig);
}

}  // namespace zb::platform
