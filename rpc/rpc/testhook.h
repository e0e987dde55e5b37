// The hooks through which test libraries, benchmarks and fuzz targets of
// any package set up the RPC core: protocol implementations entered into
// the security registry, and the clock and sleep the client channels use.
// The system itself calls none of them (it registers no security protocol
// and keeps the system clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/duration.h"
#include "rpc/rpc/security.h"

namespace zb::rpc::testhook {

// Sets the protocol's version list (replacing an earlier one).
void SetSecurityProtocolVersions(const std::string& protocol, std::vector<uint32_t> versions);
// Sets the entry of one version (replacing an earlier one).
void SetSecurityFuncs(const securityVersion& v, SecurityFuncs funcs);
// Empties both tables.
void ResetSecurityRegistry();

// The clock the channels read and the sleep a dialer waits out its delay
// with; tests replace them so that delays are seen, not waited. Empty
// members restore the system's.
struct ClientClock {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(platform::Duration)> sleep;
};
void SetClientClock(ClientClock c);

}  // namespace zb::rpc::testhook
