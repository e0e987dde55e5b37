// The server-side switch of fault injection: whether server interceptors may
// apply rules to calls they serve. On by default.
#pragma once

#include <atomic>

#include "rpc/rpcinjectz2/switch.h"

namespace zb::rpcinjectz2::server {

extern std::atomic<bool>* enable_rpcinjectz2_server_side_injection;

// Declares the flag and queues the start-up hook that fixes the switch off
// when the flag is false by then.
void Init();

namespace internal {
// Follows the flag until the hook runs; see Switch.
extern Switch* serverSideInjectionEnabled;
// The start-up hook.
void initServerSideSwitch();
}  // namespace internal

}  // namespace zb::rpcinjectz2::server
