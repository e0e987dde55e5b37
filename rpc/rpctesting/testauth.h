// A security session for tests of the frame codec and the auth packets,
// never linked into the tool: HMAC-SHA256 signatures and AES-256-GCM
// encryption (a random 12-byte nonce, the ciphertext and the 16-byte tag,
// appended to the destination) over keys the test hands to both ends.
//
// memSocket is a connection socket over bytes in memory, so that readers can
// be driven by arbitrary input.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "rpc/rpc/conn.h"

namespace zb::rpctesting {

// The core's names these declarations use.
using ::zb::rpc::AuthInfo;
using ::zb::rpc::AuthIO;
using ::zb::rpc::Buf;
using ::zb::rpc::CallDesc;
using ::zb::rpc::connSocket;
using ::zb::rpc::InboundCall;

struct testKeys {
  std::array<uint8_t, 32> sign{};
  std::array<uint8_t, 32> seal{};
};
// Keys drawn from the cryptographic random source.
testKeys RandomTestKeys();

class testAuth : public AuthInfo {
 public:
  static constexpr int kSignatureLen = 32;
  static constexpr size_t kNonceLen = 12;
  static constexpr size_t kTagLen = 16;

  testAuth(testKeys keys, uint64_t session) : keys_(keys), session_(session) {}

  platform::Result<std::vector<std::string>> CheckCall(InboundCall*, const std::string&,
                                                       const CallDesc*) override {
    return std::vector<std::string>{};
  }
  platform::Error ClientHandshake(AuthIO*) override { return platform::Error(); }
  platform::Result<Buf> Decrypt(Buf dst, std::span<const uint8_t> ciphertext) override;
  platform::Result<std::string> DelegationToken(const rpctypes::Peer&) override {
    return std::string("token");
  }
  platform::Result<Buf> Encrypt(Buf dst, std::span<const uint8_t> plaintext) override;
  std::string Protocol() override { return "loopback_test"; }
  rpctypes::Peer RemotePeer() override { return {}; }
  platform::Error ServerHandshake(AuthIO*) override { return platform::Error(); }
  uint64_t SessionID() override { return session_; }
  platform::Result<Buf> Sign(Buf dst, std::span<const uint8_t> data) override;
  int SignatureLen() override { return kSignatureLen; }
  platform::Error Verify(std::span<const uint8_t> signature,
                         std::span<const uint8_t> data) override;
  platform::Result<rpctypes::Peer> VerifyDelegationToken(const std::string&) override {
    return rpctypes::Peer{};
  }

 private:
  testKeys keys_;
  uint64_t session_;
};

// Reads hand out `in` (at most `chunk` bytes a call, 0: no bound), then
// end of stream; writes are collected.
class memSocket : public connSocket {
 public:
  explicit memSocket(std::string in, size_t chunk = 0) : in_(std::move(in)), chunk_(chunk) {}

  platform::Result<size_t> Read(std::span<uint8_t> p) override;
  platform::Error Write(std::span<const uint8_t> p) override;
  platform::Error Close() override { return platform::Error(); }
  // What was written so far.
  std::string written();
  // How many input bytes were read.
  size_t consumed();

 private:
  std::mutex mu_;
  std::string in_;
  size_t at_ = 0;
  size_t chunk_;
  std::string out_;
};

}  // namespace zb::rpctesting
