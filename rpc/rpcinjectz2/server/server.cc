/*
 * Init registers the flag, builds the switch on the flag's own storage and only then queues the
 * hook that reads both, so neither pointer may be dereferenced before Init has run.
 */
#include "rpc/rpcinjectz2/server/server.h"

#include "base/flag/flag.h"
#include "base/zunderby/zunderby.h"
#include "platform/init.h"
#include "rpc/rpcinjectz2/rpcinjectz2.h"

namespace zb::rpcinjectz2::server {

std::atomic<bool>* enable_rpcinjectz2_server_side_injection;

namespace internal {

Switch* serverSideInjectionEnabled;

// Reads the flag once, when the hook runs; a true value leaves the switch untouched.
void initServerSideSwitch() {
  if (!enable_rpcinjectz2_server_side_injection->load()) serverSideInjectionEnabled->Detach();
}

}  // namespace internal

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    zunderby::Init();
    rpcinjectz2::Init();
    enable_rpcinjectz2_server_side_injection =
        flag::Bool("enable_rpcinjectz2_server_side_injection", true,
                   "Enable RPCInjectz2 server-side injection");
    internal::serverSideInjectionEnabled = new Switch(enable_rpcinjectz2_server_side_injection);
    zunderby::RegisterInit(internal::initServerSideSwitch);
  });
}

}  // namespace zb::rpcinjectz2::server
