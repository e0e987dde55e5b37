// The "loopback_test" security protocol, for tests that run a client and a
// server process on one machine; never linked into the tool.
//
// The fixture draws a 32-byte secret per run and hands it to the server
// process in a file of mode 0600 in the test's temporary directory (never on
// a command line, never in a source). Each connection derives its own keys
// from the secret and two fresh nonces with HKDF-SHA256, and each side
// proves it holds the secret before the other trusts it:
//
//   client -> server  RPC_AuthMessage{session_id, protocol, token = "C" nonce_c}
//   server -> client  RPC_AuthMessage{session_id, protocol,
//                                     token = "S" nonce_s HMAC(confirm, transcript "server")}
//   client -> server  (first signed frame: the client's options) proves the client
//
// The second step cannot be skipped: the server proves itself in its token,
// and the client proves itself by the signatures of everything it sends, which
// the server verifies before it acts on a frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"
#include "rpc/rpc/conn.h"
#include "testing/testutil.h"

namespace zb::rpctesting::loopbacktest {

// The core's names these declarations use.
using ::zb::rpc::AuthInfo;
using ::zb::rpc::AuthIO;
using ::zb::rpc::Buf;
using ::zb::rpc::CallDesc;
using ::zb::rpc::InboundCall;

inline constexpr std::string_view kProtocol = "loopback_test";
inline constexpr uint32_t kVersion = 1;
inline constexpr std::string_view kClientUser = "test-client";
inline constexpr std::string_view kServerUser = "test-server";
inline constexpr std::string_view kSecretFileName = "loopback_test.key";
inline constexpr size_t kSecretLen = 32;
inline constexpr size_t kNonceLen = 16;

using Secret = std::array<uint8_t, kSecretLen>;

// A fresh secret from the cryptographic random source.
platform::Result<Secret> NewSecret();
// Writes the secret to <dir>/loopback_test.key, created new with mode 0600;
// gives the path.
platform::Result<std::string> WriteSecretFile(const std::string& dir, const Secret& s);
// Reads a secret file, refusing one that others may read or write, that is
// not a regular file, or that does not hold exactly the secret's length.
platform::Result<Secret> ReadSecretFile(const std::string& path);

// HKDF-SHA256 (RFC 5869): `n` bytes from the key material, salt and info.
platform::Result<std::string> HKDF(std::string_view ikm, std::string_view salt,
                                   std::string_view info, size_t n);

// The keys of one connection.
struct connKeys {
  std::array<uint8_t, 32> sign{};
  std::array<uint8_t, 32> seal{};
  std::array<uint8_t, 32> confirm{};
};
platform::Result<connKeys> DeriveKeys(const Secret& s, std::string_view clientNonce,
                                      std::string_view serverNonce, uint64_t session);

// The session of one connection: the handshake above, then the frames'
// signatures and encryption under the derived keys.
class session : public AuthInfo {
 public:
  // `name` is the protocol the session runs as ("loopback_test" unless a
  // test borrows another protocol's name).
  session(const Secret& s, std::string name) : secret_(s), name_(std::move(name)) {}

  platform::Result<std::vector<std::string>> CheckCall(InboundCall*, const std::string&,
                                                       const CallDesc*) override {
    return std::vector<std::string>{};
  }
  platform::Error ClientHandshake(AuthIO* io) override;
  platform::Error ServerHandshake(AuthIO* io) override;
  platform::Result<Buf> Decrypt(Buf dst, std::span<const uint8_t> ciphertext) override;
  platform::Result<std::string> DelegationToken(const rpctypes::Peer&) override;
  platform::Result<Buf> Encrypt(Buf dst, std::span<const uint8_t> plaintext) override;
  std::string Protocol() override { return name_; }
  rpctypes::Peer RemotePeer() override;
  uint64_t SessionID() override;
  platform::Result<Buf> Sign(Buf dst, std::span<const uint8_t> data) override;
  int SignatureLen() override;
  platform::Error Verify(std::span<const uint8_t> signature,
                         std::span<const uint8_t> data) override;
  platform::Result<rpctypes::Peer> VerifyDelegationToken(const std::string& token) override;

 private:
  platform::Error Keyed();  // the error while no handshake succeeded
  // Takes the connection's keys once a handshake has succeeded; `user` is
  // who the other side proved to be.
  void install(const connKeys& k, uint64_t sid, std::string_view user);

  Secret secret_;
  std::string name_;
  std::mutex mu_;
  uint64_t session_ = 0;
  std::unique_ptr<AuthInfo> keys_;  // set by a successful handshake
  rpctypes::Peer peer_;
};

// Enters "loopback_test" version 1 in this process's security registry,
// with `s` as the secret, under `name`. The system registers no protocol; only tests and
// the test server call this.
void Register(const Secret& s, const std::string& name = std::string(kProtocol));

// A test run's secret: a fresh secret written to a 0600 file in a new
// directory "<prefix>XXXXXX" under the tests' temporary directory (removed
// with the record, or at the latest when the program ends) and registered
// under the protocol's own name. Ends the process when any step fails.
struct TempSecret {
  explicit TempSecret(const std::string& prefix);
  TempSecret(const TempSecret&) = delete;
  TempSecret& operator=(const TempSecret&) = delete;

 private:
  zb::testutil::TempDir holder_;

 public:
  std::string dir, path;
  Secret secret;
};

// The secret a test process shares with every server it starts through its
// file: one TempSecret "rpctest", made on first use and kept until the
// process exits.
TempSecret& ProcessSecret();

}  // namespace zb::rpctesting::loopbacktest
