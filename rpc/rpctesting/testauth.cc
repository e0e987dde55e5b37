/*
 * Protects byte buffers with two symmetric keys: HMAC-SHA256 for signatures and AES-256-GCM for
 * encryption. Sign, Encrypt and Decrypt append their result to the caller's buffer, with Room
 * making space first and the length growing only once the work has succeeded. The file also holds
 * an in-memory socket that serves preset input and records what is written, with a mutex around
 * its state.
 */
#include "rpc/rpctesting/testauth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "platform/random.h"

namespace zb::rpctesting {
// The core this test world drives.
using namespace ::zb::rpc;

namespace {

// `dst` with room for `n` more bytes: the same storage when it has the
// room, else a copy of its bytes in new storage.
Buf Room(Buf dst, size_t n) {
  const size_t need = dst.size() + n;
  // Only the capacity is ensured; size() stays as it was. With 10 bytes in dst and n = 32, the
  // capacity must be at least 42. Callers fill the space after size() and then resize over it.
  if (!dst.nil() && dst.capacity() >= need) return dst;
  Buf grown(std::make_shared<BufStorage>(need), dst.size());
  if (dst.size()) std::memcpy(grown.data(), dst.data(), dst.size());
  return grown;
}

platform::Error Failed(const char* what) {
  return platform::NewError(std::string("rpc test auth: ") + what);
}

struct ctxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// Both ends need the same testKeys value, since the keys are symmetric; two separate calls give
// ends that cannot verify each other.
testKeys RandomTestKeys() {
  testKeys k;
  (void)platform::CryptoRandom(k.sign.data(), k.sign.size());
  (void)platform::CryptoRandom(k.seal.data(), k.seal.size());
  return k;
}

platform::Result<Buf> testAuth::Sign(Buf dst, std::span<const uint8_t> data) {
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The MAC goes to a local array before Room runs, so data may be a view of dst's own bytes even
  // if Room moves them to new storage.
  if (!HMAC(EVP_sha256(), keys_.sign.data(), keys_.sign.size(), data.data(), data.size(), mac,
            &len) ||
      len != kSignatureLen) {
    return Failed("signing failed");
  }
  Buf out = Room(std::move(dst), kSignatureLen);
  size_t at = out.size();
  out.resize(at + kSignatureLen);
  std::memcpy(out.data() + at, mac, kSignatureLen);
  return out;
}

platform::Error testAuth::Verify(std::span<const uint8_t> signature,
                                 std::span<const uint8_t> data) {
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), keys_.sign.data(), keys_.sign.size(), data.data(), data.size(), mac,
            &len)) {
    return Failed("verifying failed");
  }
  // The length is compared first because CRYPTO_memcmp reads len bytes from both sides and would
  // run past a shorter signature.
  if (signature.size() != len || CRYPTO_memcmp(mac, signature.data(), len) != 0) {
    return Failed("signature mismatch");
  }
  return platform::Error();
}

platform::Result<Buf> testAuth::Encrypt(Buf dst, std::span<const uint8_t> plaintext) {
  const size_t n = plaintext.size();
  // The appended layout is nonce, ciphertext, tag. GCM does not pad, so the ciphertext is as long
  // as the plaintext and the tag starts at body + n.
  Buf out = Room(std::move(dst), kNonceLen + n + kTagLen);
  const size_t at = out.size();
  uint8_t* body = out.data() + at + kNonceLen;
  // The plaintext may start where the nonce goes.
  if (n) std::memmove(body, plaintext.data(), n);
  // A fresh random nonce for each message, because repeating one under the same key breaks GCM. It
  // is written only after the plaintext has been moved out of its place.
  if (RAND_bytes(out.data() + at, kNonceLen) != 1) return Failed("no nonce");
  std::unique_ptr<EVP_CIPHER_CTX, ctxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  // Encrypts in place. The tag can be fetched only after the final step has completed it.
  if (!c ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, keys_.seal.data(), out.data() + at) !=
          1 ||
      EVP_EncryptUpdate(c.get(), body, &len, body, static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(c.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, body + n) != 1) {
    return Failed("encryption failed");
  }
  out.resize(at + kNonceLen + n + kTagLen);
  return out;
}

platform::Result<Buf> testAuth::Decrypt(Buf dst, std::span<const uint8_t> ciphertext) {
  // An empty plaintext still carries a nonce and a tag, so this is the smallest valid size; the
  // check also keeps the subtraction below from wrapping.
  if (ciphertext.size() < kNonceLen + kTagLen) return Failed("ciphertext too short");
  const size_t n = ciphertext.size() - kNonceLen - kTagLen;
  // Nonce and tag are copied out first, because moving the ciphertext down to the start of the
  // output can overwrite the nonce.
  uint8_t nonce[kNonceLen], tag[kTagLen];
  std::memcpy(nonce, ciphertext.data(), kNonceLen);
  std::memcpy(tag, ciphertext.data() + kNonceLen + n, kTagLen);
  Buf out = Room(std::move(dst), n);
  const size_t at = out.size();
  uint8_t* body = out.data() + at;
  // The ciphertext may lie right where the plaintext goes.
  if (n) std::memmove(body, ciphertext.data() + kNonceLen, n);
  std::unique_ptr<EVP_CIPHER_CTX, ctxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag must be set before EVP_DecryptFinal_ex, which is the call that checks it. Until that
  // succeeds the bytes in body are unauthenticated, so the length is not extended and an error is
  // returned in place of the buffer.
  if (!c ||
      EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, keys_.seal.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.get(), body, &len, body, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1 ||
      EVP_DecryptFinal_ex(c.get(), body + len, &len) != 1) {
    return Failed("message authentication failed");
  }
  out.resize(at + n);
  return out;
}

platform::Result<size_t> memSocket::Read(std::span<uint8_t> p) {
  std::lock_guard<std::mutex> l(mu_);
  // Tested before end of input, so an empty read gives 0 rather than EOF even when the input is
  // used up.
  if (p.empty()) return size_t{0};
  if (at_ >= in_.size()) return platform::ErrEOF();
  size_t n = std::min(p.size(), in_.size() - at_);
  // A nonzero chunk_ caps each read, which makes callers cope with short reads: 10 bytes with a
  // chunk of 4 arrive as 4, 4 and 2, then EOF. Zero means no cap.
  if (chunk_) n = std::min(n, chunk_);
  std::memcpy(p.data(), in_.data() + at_, n);
  at_ += n;
  return n;
}

platform::Error memSocket::Write(std::span<const uint8_t> p) {
  std::lock_guard<std::mutex> l(mu_);
  out_.append(reinterpret_cast<const char*>(p.data()), p.size());
  return platform::Error();
}

std::string memSocket::written() {
  std::lock_guard<std::mutex> l(mu_);
  return out_;
}

size_t memSocket::consumed() {
  std::lock_guard<std::mutex> l(mu_);
  return at_;
}

}  // namespace zb::rpctesting
