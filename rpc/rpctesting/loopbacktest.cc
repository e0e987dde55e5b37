/*
 * Authenticates a client and a server on one machine by a secret they share through a private
 * file. Register enters a factory that makes a new session for each InitSecurity call. Each side's
 * handshake swaps nonces, derives keys from the secret, both nonces and the session ID, and passes
 * them to install. Signing, verifying, encrypting and decrypting then go through the testAuth
 * built there; before that they return an error. One mutex guards the keys, session ID and peer,
 * which install sets together.
 */
#include "rpc/rpctesting/loopbacktest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "platform/checkpoint.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/random.h"
#include "rpc/rpc/testhook.h"
#include "rpc/rpctesting/testauth.h"

namespace zb::rpctesting::loopbacktest {
// The core this test world drives.
using namespace ::zb::rpc;

platform::Result<Secret> NewSecret() {
  Secret s;
  if (platform::Error e = platform::CryptoRandom(s.data(), s.size())) return e;
  return s;
}

platform::Result<std::string> WriteSecretFile(const std::string& dir, const Secret& s) {
  const std::string path = dir + "/" + std::string(kSecretFileName);
  // O_EXCL makes an existing file an error and O_NOFOLLOW refuses a symlink as the last path
  // component. A failed open returns before the cleanup below, so a file that was already there is
  // not removed.
  auto fd = platform::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd.ok()) return fd.error();
  // The mode asked for is 0600 whatever the umask; say so explicitly.
  platform::Error err;
  if (::fchmod(*fd, 0600) != 0) err = platform::PathError("chmod", path, errno);
  size_t off = 0;
  // A write may take only part of the bytes, so the loop resumes at off: if 20 of 32 go out, the
  // next call sends the remaining 12. EINTR is retried, and a write of zero bytes becomes EIO so
  // that the loop cannot spin.
  while (!err && off < s.size()) {
    ssize_t n = ::write(*fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = platform::PathError("write", path, n < 0 ? errno : EIO);
      break;
    }
    off += static_cast<size_t>(n);
  }
  // Closing can report a write failure too, but an earlier error takes precedence. Whatever the
  // error, the incomplete file is removed so that a reader does not find it.
  if (::close(*fd) != 0 && !err) err = platform::PathError("close", path, errno);
  if (err) {
    (void)platform::RemoveFile(path);
    return err;
  }
  return path;
}

platform::Result<Secret> ReadSecretFile(const std::string& path) {
  auto fd = platform::OpenFile(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd.ok()) return fd.error();
  struct stat st;
  platform::Error err;
  Secret s;
  // The checks use the open descriptor rather than the path, so they describe the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(*fd, &st) != 0) {
    err = platform::PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = platform::Errorf("%s: not a regular file", path);
  } else if ((st.st_mode & 077) != 0) {
    err = platform::Errorf("%s: mode %#o lets others read or write the secret", path,
                           st.st_mode & 0777);
  } else if (st.st_uid != ::geteuid()) {
    err = platform::Errorf("%s: not owned by this user", path);
  } else if (st.st_size != static_cast<off_t>(kSecretLen)) {
    err = platform::Errorf("%s: %d bytes, want %d", path, static_cast<int64_t>(st.st_size),
                           kSecretLen);
  } else {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::read(*fd, s.data() + off, s.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // The size was right at fstat, so end of file here means the file shrank since; a partly
      // filled secret is not returned.
      if (n <= 0) {
        err = n < 0 ? platform::PathError("read", path, errno)
                    : platform::Errorf("%s: short read", path);
        break;
      }
      off += static_cast<size_t>(n);
    }
  }
  ::close(*fd);
  if (err) return err;
  return s;
}

// Runs OpenSSL's HKDF in its default mode, extract then expand. The chain of calls stops at the
// first failure, and all failures give the same error. SHA-256 limits the output to 255 blocks of
// 32 bytes, so asking for more than 8160 fails.
platform::Result<std::string> HKDF(std::string_view ikm, std::string_view salt,
                                   std::string_view info, size_t n) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::string out(n, '\0');
  // OpenSSL takes the buffer size in len and writes back the length produced, which must equal n.
  size_t len = n;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u(salt), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u(ikm), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0 ||
      len != n) {
    return platform::NewError("hkdf: key derivation failed");
  }
  return out;
}

platform::Result<connKeys> DeriveKeys(const Secret& s, std::string_view clientNonce,
                                      std::string_view serverNonce, uint64_t session) {
  // Both sides must join the nonces in this order, client first, or their keys will differ. The
  // handshakes pass nonces of a fixed length, so the boundary between the two is unambiguous.
  const std::string salt = std::string(clientNonce) + std::string(serverNonce);
  const std::string ikm(reinterpret_cast<const char*>(s.data()), s.size());
  connKeys k;
  struct {
    const char* label;
    std::array<uint8_t, 32>* out;
  } parts[] = {{"sign", &k.sign}, {"seal", &k.seal}, {"confirm", &k.confirm}};
  for (auto& p : parts) {
    // The label separates the three keys although they share the secret and salt. For session 7
    // the first info string is "loopback_test v1 sign 7". Changing this text on one side only
    // breaks the handshake.
    const std::string info = platform::Sprintf("loopback_test v1 %s %d", p.label, session);
    auto b = HKDF(ikm, salt, info, 32);
    if (!b.ok()) return b.error();
    std::memcpy(p.out->data(), b->data(), 32);
  }
  return k;
}

}  // namespace zb::rpctesting::loopbacktest

namespace zb::rpctesting::loopbacktest {
namespace {

platform::Result<std::string> Nonce() {
  std::string n(kNonceLen, '\0');
  if (platform::Error e = platform::CryptoRandom(n.data(), n.size())) return e;
  return n;
}

// Gives the raw HMAC-SHA256, 32 bytes; the server token's length check and the client's comparison
// both count on that size.
std::string Mac(const std::array<uint8_t, 32>& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// What the server's proof covers: both nonces, the session and who it is.
std::string Transcript(std::string_view nc, std::string_view ns, uint64_t session) {
  // The session ID is in hexadecimal here but decimal in DeriveKeys: 255 appears as "ff" here and
  // as "255" there. Client and server both build the text with this function, so they agree byte
  // for byte.
  return platform::Sprintf("loopback_test v1 server %s %x", kServerUser, session) +
         std::string(nc) + std::string(ns);
}

platform::Error Refused(std::string_view why) {
  return platform::Errorf("loopback_test handshake: %s", why);
}

}  // namespace

platform::Error session::Keyed() { return Refused("no session keys"); }

platform::Error session::ClientHandshake(AuthIO* io) {
  auto nc = Nonce();
  if (!nc.ok()) return nc.error();
  // The client picks the session ID; the server adopts it and must echo it.
  uint64_t sid = 0;
  if (platform::Error e = platform::CryptoRandom(&sid, sizeof sid)) return e;
  RPC_AuthMessage hello;
  hello.set_session_id(sid);
  hello.set_protocol(name_);
  hello.set_token("C" + *nc);
  if (platform::Error e = io->WriteAuth(hello)) return e;
  RPC_AuthMessage reply;
  if (platform::Error e = io->ReadAuth(&reply)) return e;
  // A refusal carries a reason and no token, so it has to be handled before the token check, which
  // would report it as malformed.
  if (!reply.error_detail().empty()) return Refused("server refused: " + reply.error_detail());
  const std::string& t = reply.token();
  // A valid token is 1 + 16 + 32 = 49 bytes: the letter 'S', the nonce and the proof. Checking the
  // length first keeps the index, the substr and the comparison below within bounds.
  if (reply.protocol() != name_ || reply.session_id() != sid || t.size() != 1 + kNonceLen + 32 ||
      t[0] != 'S') {
    return Refused("malformed server token");
  }
  const std::string ns = t.substr(1, kNonceLen);
  auto k = DeriveKeys(secret_, *nc, ns, sid);
  if (!k.ok()) return k.error();
  const std::string want = Mac(k->confirm, Transcript(*nc, ns, sid));
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of the proof matched. Keys are installed only after a match.
  if (CRYPTO_memcmp(want.data(), t.data() + 1 + kNonceLen, 32) != 0) {
    return Refused("server does not hold the secret");
  }
  install(*k, sid, kServerUser);
  return platform::Error();
}

platform::Error session::ServerHandshake(AuthIO* io) {
  RPC_AuthMessage hello;
  if (platform::Error e = io->ReadAuth(&hello)) return e;
  const std::string& t = hello.token();
  // The client token must be 1 + 16 = 17 bytes and start with 'C'. The two letters differ, so a
  // hello sent back as a reply would not parse as a server token.
  if (hello.protocol() != name_ || t.size() != 1 + kNonceLen || t[0] != 'C') {
    RPC_AuthMessage no;
    no.set_session_id(hello.session_id());
    no.set_protocol(name_);
    no.set_error_detail("malformed client token");
    (void)io->WriteAuth(no);
    return Refused("malformed client token");
  }
  const std::string nc = t.substr(1);
  auto ns = Nonce();
  if (!ns.ok()) return ns.error();
  const uint64_t sid = hello.session_id();
  auto k = DeriveKeys(secret_, nc, *ns, sid);
  if (!k.ok()) return k.error();
  RPC_AuthMessage reply;
  reply.set_session_id(sid);
  reply.set_protocol(name_);
  reply.set_token("S" + *ns + Mac(k->confirm, Transcript(nc, *ns, sid)));
  // A failed write returns before install, leaving the session without keys.
  if (platform::Error e = io->WriteAuth(reply)) return e;
  // The client proves itself by the signatures of the frames it sends.
  install(*k, sid, kClientUser);
  return platform::Error();
}

// Only the sign and seal keys go on to testAuth; the confirm key has done its work in the
// handshake. The new state is set under one lock, so a caller that holds it cannot see keys from
// one handshake with the ID of another.
void session::install(const connKeys& k, uint64_t sid, std::string_view user) {
  testKeys tk;
  tk.sign = k.sign;
  tk.seal = k.seal;
  std::lock_guard<std::mutex> l(mu_);
  session_ = sid;
  keys_ = std::make_unique<testAuth>(tk, sid);
  peer_ = rpctypes::Peer{};
  peer_.User = std::string(user);
}

// As in the three methods below, the lock is held for the whole operation, so install cannot
// replace keys_ while it is in use.
platform::Result<Buf> session::Decrypt(Buf dst, std::span<const uint8_t> ciphertext) {
  std::lock_guard<std::mutex> l(mu_);
  if (!keys_) return Keyed();
  return keys_->Decrypt(std::move(dst), ciphertext);
}

platform::Result<Buf> session::Encrypt(Buf dst, std::span<const uint8_t> plaintext) {
  std::lock_guard<std::mutex> l(mu_);
  if (!keys_) return Keyed();
  return keys_->Encrypt(std::move(dst), plaintext);
}

platform::Result<Buf> session::Sign(Buf dst, std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> l(mu_);
  if (!keys_) return Keyed();
  return keys_->Sign(std::move(dst), data);
}

platform::Error session::Verify(std::span<const uint8_t> signature, std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> l(mu_);
  if (!keys_) return Keyed();
  return keys_->Verify(signature, data);
}

// A constant, so it needs no lock and can be asked for before the handshake.
int session::SignatureLen() { return testAuth::kSignatureLen; }

platform::Result<std::string> session::DelegationToken(const rpctypes::Peer&) {
  return Refused("delegation is not supported");
}

platform::Result<rpctypes::Peer> session::VerifyDelegationToken(const std::string&) {
  return Refused("delegation is not supported");
}

rpctypes::Peer session::RemotePeer() {
  std::lock_guard<std::mutex> l(mu_);
  return peer_;
}

uint64_t session::SessionID() {
  std::lock_guard<std::mutex> l(mu_);
  return session_;
}

void Register(const Secret& s, const std::string& name) {
  testhook::SetSecurityProtocolVersions(name, {kVersion});
  SecurityFuncs f;
  // Secret and name are captured by value because the factory outlives this call's references. It
  // does no I/O itself; the keys come later, from ClientHandshake or ServerHandshake.
  f.InitSecurity = [s, name](AuthIO*) -> platform::Result<std::shared_ptr<AuthInfo>> {
    return std::shared_ptr<AuthInfo>(std::make_shared<session>(s, name));
  };
  f.SecurityInfo = [] { return std::string(); };
  f.Enabled = [] { return true; };
  // The name and version here must match those given to SetSecurityProtocolVersions above.
  testhook::SetSecurityFuncs({name, kVersion}, std::move(f));
}

TempSecret::TempSecret(const std::string& prefix) : holder_(prefix) {
  if (holder_.path().empty())
    platform::Fatal("loopbacktest: mkdtemp under " + zb::testutil::TempBase());
  dir = holder_.path();
  auto s = NewSecret();
  if (!s.ok()) platform::Fatal("loopbacktest: " + s.error().message());
  secret = *s;
  // The file is written before Register, so the protocol is entered only once other processes can
  // read the secret. The registry keeps its own copy, which does not depend on the directory.
  auto p = WriteSecretFile(dir, secret);
  if (!p.ok()) platform::Fatal("loopbacktest: " + p.error().message());
  path = *p;
  Register(secret);
}

TempSecret& ProcessSecret() {
  // A function-local static is initialised once even when threads race here. It is a pointer that
  // is not deleted, so the reference stays usable while other statics are being destroyed.
  static auto* s = new TempSecret("rpctest");
  return *s;
}

}  // namespace zb::rpctesting::loopbacktest
