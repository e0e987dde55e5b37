// Where protocol implementations enter the security registry. The system
// registers none; test libraries of this package register theirs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpc/rpc/security.h"

namespace zb::rpc::internal {

// Sets the protocol's version list (replacing an earlier one).
void SetSecurityProtocolVersions(const std::string& protocol, std::vector<uint32_t> versions);
// Sets the entry of one version (replacing an earlier one).
void SetSecurityFuncs(const securityVersion& v, SecurityFuncs funcs);
// Empties both tables.
void ResetSecurityRegistry();

}  // namespace zb::rpc::internal
