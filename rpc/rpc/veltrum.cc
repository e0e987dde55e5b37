// The Veltrum call hook and its two extension points.
#include <memory>

#include "rpc/rpc/call.h"
#include "rpc/rpc/callhooks.h"

namespace zb::rpc {

namespace {

// Both members are set by one call to RegisterVeltrumHooks. An unset record turns the whole hook
// off.
struct veltrumHooks {
  veltrumRecordCallFunc record;
  veltrumStartServerCallFunc startServer;
};

// Built on first use and never freed, so a call ending during static destruction can still reach
// it.
veltrumHooks& Hooks() {
  static auto* h = new veltrumHooks;
  return *h;
}

// The signed flag is tested first, so a call marked encrypted but not signed still reports
// SSL_NONE.
std::string securityName(const Call& c) {
  if (!c.signed_) return "SSL_NONE";
  return c.encrypted ? "SSL_PRIVACY_AND_INTEGRITY" : "SSL_INTEGRITY";
}

veltrumCallRecord record(const Call& c, bool server) {
  return veltrumCallRecord{server,   c.callInfo(), c.remotePeer, securityName(c),
                           c.status, c.service,    c.methodName};
}

}  // namespace

// Both hooks are stored without a lock, while veltrumRPCHook reads them on the call path, so
// registration has to come before calls run on other threads.
void RegisterVeltrumHooks(veltrumRecordCallFunc rec, veltrumStartServerCallFunc startServer) {
  veltrumHooks& h = Hooks();
  h.record = std::move(rec);
  h.startServer = std::move(startServer);
}

void veltrumRPCHook(hookEvent ev, Call* c, const Payload&) {
  const veltrumHooks& h = Hooks();
  // Both are installed together, so one tells for the pair.
  if (!enableInstrumentation().load(std::memory_order_relaxed) || !h.record) return;
  // A finished call is recorded from its own side, false for client and true for server.
  switch (ev) {
    case hookClientEnd: h.record(Call::Context(c), record(*c, false)); break;
    case hookServerEnd: h.record(Call::Context(c), record(*c, true)); break;
    case hookServerRequestReceived:
      if (h.startServer) h.startServer(c->veltrum, c->id);
      break;
    default: break;
  }
}

namespace internal {
void AddVeltrumHook() { AddCallHook(veltrumRPCHook); }
}  // namespace internal

}  // namespace zb::rpc
