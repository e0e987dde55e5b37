// The services that the RPC security policy leaves alone: the flag
// rpc_security_policy_ignored_services. Nothing in this program applies
// the policy; the flag is declared so that it can be set and listed.
#pragma once

#include <string>
#include <vector>

#include "base/flag/flag.h"

namespace zb::ignoredservices {

// The flag's current list; null until Init has run.
flag::Locked<std::vector<std::string>>* IgnoredServices();

void Init();

}  // namespace zb::ignoredservices
