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
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/result.h"

namespace zb::rpc::loopbacktest {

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

}  // namespace zb::rpc::loopbacktest
