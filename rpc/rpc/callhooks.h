// The built-in call hooks other than the binary log: Veltrum call records,
// call monitors, the call's tracing span, the /rpcz statistics and the
// /requestz request trace; the /rpcz pages; and the two Veltrum extension
// points.
//
// Every hook runs through the hook runner (hooks.h) on the task that raised
// the event, with the call's mutex held, so none of them takes it again.
// All of them except the binary log do nothing while enableInstrumentation
// is off.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/status/status.h"
#include "platform/context.h"
#include "platform/http.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/payload.h"
#include "rpc/rpctypes/rpctypes.h"
#include "veltrum/veltrum/veltrum.h"

namespace zb::rpc {

class ClientConn;
class AuthInfo;

// One finished call as Veltrum records it.
struct veltrumCallRecord {
  bool server = false;
  rpctypes::CallInfo info;
  rpctypes::Peer peer;
  // "SSL_NONE", "SSL_INTEGRITY" or "SSL_PRIVACY_AND_INTEGRITY".
  std::string security;
  status::StatusPtr status;
  std::string service;
  std::string method;
};
using veltrumRecordCallFunc = std::function<void(const platform::ContextPtr&, veltrumCallRecord)>;
using veltrumStartServerCallFunc = std::function<void(const veltrum::HandleRef&, uint64_t callID)>;

// Installs both Veltrum extension points at once (empty functions unset
// them). Start-up only, before any call: the hook reads them without a lock.
void RegisterVeltrumHooks(veltrumRecordCallFunc record, veltrumStartServerCallFunc startServer);

void veltrumRPCHook(hookEvent ev, Call* c, const Payload& p);
void monitorsHook(hookEvent ev, Call* c, const Payload& p);
void orvelHook(hookEvent ev, Call* c, const Payload& p);
void rpczHook(hookEvent ev, Call* c, const Payload& p);
void requestzHook(hookEvent ev, Call* c, const Payload& p);
// Always (rpc_max_proto_print_length, true).
std::pair<int64_t, bool> requestzSizeHook(const MethodDesc* m, const StreamDesc* s, int32_t type);

// The request-trace helpers of requestzHook; the caller holds the call's
// mutex.
void traceRequestStart(Call* c);
void traceRequestPayload(Call* c, const Payload& p);
void traceResponse(Call* c, const Payload& p, bool stream);

// /rpcz: the statistics of the process-wide manager.
void ServeRPCz(platform::HttpResponseWriter& w, const platform::HttpRequest& r);
// /rpcz/client and /rpcz/server: the table named by the last path element
// ("server": server connections, anything else client channels).
void ServeServices(platform::HttpResponseWriter& w, const platform::HttpRequest& r);

// What the hooks need of the channel and connection records, installed by
// the units that own those records; unset, a call shows no protocol name.
struct hookPeerOps {
  std::function<std::string(ClientConn*)> channelProtocol;   // the channel's network protocol
  std::function<std::string(const AuthInfo&)> authProtocol;  // the security protocol's name
};
// Start-up only, before any call.
void SetHookPeerOps(hookPeerOps ops);

namespace internal {
// Start-up steps: the Veltrum hook; the status pages with their help
// entries and the monitor, tracing and statistics hooks; the request-trace
// hook and its size hook.
void AddVeltrumHook();
void RegisterStatusPages();
void AddRequestzHooks();
// Start-up: the hooks' view of channels (their network protocol) and of
// security sessions (their protocol's name).
void InstallHookPeerOps();
}  // namespace internal

}  // namespace zb::rpc
