/*
 * Creates the shared secret, passes it between processes through a private file, and turns it into
 * per-connection keys. One process calls NewSecret and WriteSecretFile, the other ReadSecretFile;
 * both then call DeriveKeys, which runs HKDF once per key. The two ends agree only if secret,
 * nonces and session number are the same on both sides. Failures come back as errors, with the
 * descriptor closed first.
 */
#include "rpc/rpc/loopbacktest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>

#include "platform/checkpoint.h"
#include "platform/fmt.h"
#include "platform/random.h"

namespace zb::rpc::loopbacktest {

platform::Result<Secret> NewSecret() {
  Secret s;
  if (platform::Error e = platform::CryptoRandom(s.data(), s.size())) return e;
  return s;
}

platform::Result<std::string> WriteSecretFile(const std::string& dir, const Secret& s) {
  const std::string path = dir + "/" + std::string(kSecretFileName);
  // O_EXCL makes an existing file an error instead of reusing it with its old mode and owner, so
  // each run needs a directory without one.
  auto fd = platform::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd.ok()) return fd.error();
  // The mode asked for is 0600 whatever the umask; say so explicitly.
  platform::Error err;
  if (::fchmod(*fd, 0600) != 0) err = platform::PathError("chmod", path, errno);
  size_t off = 0;
  while (!err && off < s.size()) {
    ssize_t n = ::write(*fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in for it.
      err = platform::PathError("write", path, n < 0 ? errno : EIO);
      break;
    }
    off += static_cast<size_t>(n);
  }
  // Some write errors surface only at close; an earlier error is kept because it names the first
  // cause.
  if (::close(*fd) != 0 && !err) err = platform::PathError("close", path, errno);
  // A partial file is removed, as it would also make the next exclusive create fail.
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
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(*fd, &st) != 0) {
    err = platform::PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = platform::Errorf("%s: not a regular file", path);
  } else if ((st.st_mode & 077) != 0) {
    // Any group or other bit is refused: 0640 & 077 is 040, while 0600 gives 0.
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
      // End of file here means the file shrank after its size was checked.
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

platform::Result<std::string> HKDF(std::string_view ikm, std::string_view salt,
                                   std::string_view info, size_t n) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::string out(n, '\0');
  // Holds the buffer size going in and the derived length coming out. HKDF-SHA256 yields at most
  // 255 * 32 = 8160 bytes, so a larger n ends in the error below.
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
  // The client's nonce comes first on both ends; swapping the order on one side gives different
  // keys.
  const std::string salt = std::string(clientNonce) + std::string(serverNonce);
  const std::string ikm(reinterpret_cast<const char*>(s.data()), s.size());
  connKeys k;
  struct {
    const char* label;
    std::array<uint8_t, 32>* out;
  } parts[] = {{"sign", &k.sign}, {"seal", &k.seal}, {"confirm", &k.confirm}};
  for (auto& p : parts) {
    // The label keeps the three keys independent although secret and salt are the same. Session 7
    // gives "loopback_test v1 sign 7" for the first; both ends must build this text identically.
    const std::string info = platform::Sprintf("loopback_test v1 %s %d", p.label, session);
    auto b = HKDF(ikm, salt, info, 32);
    if (!b.ok()) return b.error();
    std::memcpy(p.out->data(), b->data(), 32);
  }
  return k;
}

}  // namespace zb::rpc::loopbacktest
