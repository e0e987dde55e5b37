// The process-wide registry of security protocols a connection can be
// secured with, and the view of a connection a handshake gets.
//
// The system itself registers no protocol: both tables start and stay empty
// unless a protocol implementation is supplied through
// testhook.h. A dial that asks for a protocol without a registered
// and enabled version fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "rpc/rpc/conn.h"

namespace zb::rpc {

struct securityVersion {
  std::string protocol;
  uint32_t version = 0;
  bool operator<(const securityVersion& o) const {
    return protocol != o.protocol ? protocol < o.protocol : version < o.version;
  }
};

struct SecurityFuncs {
  std::function<platform::Result<std::shared_ptr<AuthInfo>>(AuthIO* io)> InitSecurity;
  std::function<std::string()> SecurityInfo;
  std::function<bool()> Enabled;
};

// The versions of the protocol's list whose entry exists and is enabled, in
// list order.
std::vector<uint32_t> availableSecurityVersions(const std::string& protocol);
// The available versions in decimal, joined by blanks; version 1 of "quarn"
// only with rpc_client_enable_quarn1.
std::string securityVersionHeader(const std::string& protocol);
// The non-empty SecurityInfo texts of the available versions, joined by ",".
std::string securityInfo(const std::string& protocol);
// The session of the registered and enabled (protocol, version), else the
// insecure fallback's refusal.
platform::Result<std::shared_ptr<AuthInfo>> initSecurity(const std::string& protocol,
                                                         uint32_t version, AuthIO* io);
// Logs "connection to <host>: <security required>" at ERROR and fails with
// the canned security-required status.
platform::Result<std::shared_ptr<AuthInfo>> initNoSecurity(AuthIO* io);

// The AuthIO of a connection: auth packets on it, and what the dial knows.
class authIO : public AuthIO {
 public:
  authIO(conn* c, std::string target, std::string securityInfo, bool advertisePSP)
      : c_(c),
        target_(std::move(target)),
        securityInfo_(std::move(securityInfo)),
        advertisePSP_(advertisePSP) {}

  std::string Addr() override;
  bool AdvertisePSP() override { return advertisePSP_; }
  platform::Error ReadAuth(RPC_AuthMessage* m) override;
  platform::Error WriteAuth(const RPC_AuthMessage& m) override;
  std::string SecurityInfo() override { return securityInfo_; }
  std::string Target() override { return target_; }

 private:
  conn* c_;
  std::string target_;
  std::string securityInfo_;
  bool advertisePSP_;
};

}  // namespace zb::rpc
