/*
 * Holds the process-wide lists of functions that watch calls and connections, and passes events on
 * to them. Each list is created on first use and never destroyed, so registration from static
 * initializers and use during exit both work. The call-hook and size-hook vectors have no lock,
 * which is why they must be filled before the first call reads them; the extension lists lock
 * themselves. Payload records pass through one masking step before call hooks see them.
 */
#include "rpc/rpc/hooks.h"

#include <mutex>

#include "rpc/rpc/call.h"
#include "rpc/rpc/rpc.h"

namespace zb::rpc {

namespace internal {
void initLine(std::function<std::string()> make, const std::source_location& site) {
  // The verbosity is tested when the line would be logged, in the queued case only once the
  // start-up routine runs, so make is not run for a line that is off.
  if (zunderby::Initialized()) {
    if (auto v = log::VDepth(site, 3)) v.InfoDepth(site, make());
    return;
  }
  zunderby::RegisterInit(
      [make = std::move(make), site] {
        if (auto v = log::VDepth(site, 3)) v.InfoDepth(site, make());
      },
      site);
}
}  // namespace internal

namespace {
std::vector<payloadSizeHook>& SizeHooks() {
  static auto* v = new std::vector<payloadSizeHook>;
  return *v;
}
}  // namespace

namespace {
std::vector<callHook>& CallHooks() {
  static auto* v = new std::vector<callHook>;
  return *v;
}
}  // namespace

void AddCallHook(callHook h) { CallHooks().push_back(std::move(h)); }
size_t callHookCount() { return CallHooks().size(); }

std::atomic<bool>& enableInstrumentation() {
  static auto* on = new std::atomic<bool>(true);
  return *on;
}

void runHooks(Call* c, hookEvent ev, const rpctrace::Payload* pay) {
  // The mutex is not recursive, so a hook that calls runHooks for the same call would lock it
  // twice.
  std::lock_guard<std::mutex> l(c->mu);
  runHooksLocked(c, ev, pay);
}

void runHooksLocked(Call* c, hookEvent ev, const rpctrace::Payload* pay) {
  static const rpctrace::Payload kEmpty;
  const std::vector<callHook>& hooks = CallHooks();
  if (pay == nullptr) {
    for (const callHook& h : hooks) h(ev, c, kEmpty);
    return;
  }
  // A null test flag counts as off, so the payload stays hidden.
  bool hide = c->encrypted && !c->privacyBoosted &&
              !(TEST_ONLY_log_private_payloads &&
                TEST_ONLY_log_private_payloads->load(std::memory_order_relaxed));
  if (!hide) {
    for (const callHook& h : hooks) h(ev, c, *pay);
    return;
  }
  rpctrace::Payload view = *pay;
  // Only the copied record is changed: a present payload becomes an empty view, an absent one
  // stays absent.
  if (view.Pay) view.Pay = std::string_view();
  for (const callHook& h : hooks) h(ev, c, view);
}

void AddPayloadSizeHook(payloadSizeHook h) { SizeHooks().push_back(std::move(h)); }

std::pair<int64_t, bool> maxPayloadSize(const MethodDesc* m, const StreamDesc* s, int32_t logType) {
  // Taking the largest limit gives each hook at least the bytes it asked for: 64 and 256 yield
  // 256. A negative limit counts as 0.
  int64_t max = 0;
  for (const payloadSizeHook& h : SizeHooks()) {
    auto [n, limits] = h(m, s, logType);
    if (!limits) return {0, false};
    if (n > max) max = n;
  }
  return {max, true};
}

// Defines a list's accessor and its registration function. A listed function must not register on
// its own list while running, since run holds the read lock that add waits for.
#define ZB_EXTENSION_LIST(Type, name, Register) \
  extensionList<Type>& name() {                 \
    static auto* l = new extensionList<Type>;   \
    return *l;                                  \
  }                                             \
  void Register(Type f) { name().add(std::move(f)); }

ZB_EXTENSION_LIST(ClientMonitor, clientStartMonitors, RegisterClientStartMonitor)
ZB_EXTENSION_LIST(ClientResponseMonitor, clientResponseMonitors, RegisterClientResponseMonitor)
ZB_EXTENSION_LIST(ClientMonitor, clientEndMonitors, RegisterClientEndMonitor)
ZB_EXTENSION_LIST(ServerMonitor, serverStartMonitors, RegisterServerStartMonitor)
ZB_EXTENSION_LIST(ServerMonitor, serverEndMonitors, RegisterServerEndMonitor)
ZB_EXTENSION_LIST(ConnectErrorHook, connectErrorHooks, RegisterConnectErrorHook)
ZB_EXTENSION_LIST(ConnectionFailureStatusHook, connectionFailureStatusHooks,
                  RegisterConnectionFailureStatusHook)
#undef ZB_EXTENSION_LIST

void runConnectErrorHook(const rpctypes::NetAddr& addr) { connectErrorHooks().run(addr); }
void runClientConnectionFailureStatusHook() { connectionFailureStatusHooks().run(); }

}  // namespace zb::rpc
