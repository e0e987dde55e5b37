/*
 * Turns the events of a call's life into calls of the registered monitors, records on the call's
 * tracing span and one statistics entry at its end. The three hooks get the same event and call,
 * and each picks the events it cares about in a switch or an early return. What must last from one
 * event to the next, such as the lifetime and stream state, is kept in the Call itself, so the end
 * event builds on what the start event stored. Protocol names come through a table of functions
 * that has to be installed before the first call.
 */
#include "rpc/rpc/callhooks.h"

#include <chrono>

#include "absl/time/time.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/unixtime/unixtime.h"
#include "observe/rpcstats/rpcstats.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/server.h"
#include "tracing/trace/trace.h"

namespace zb::rpc {

namespace {

// Allocated once and never deleted, so a hook that runs while the process exits still finds it.
// There is no lock around it.
hookPeerOps& PeerOps() {
  static auto* ops = new hookPeerOps;
  return *ops;
}

// Read afresh at each event, so a switch in the middle of a call can give a start without its end,
// or the reverse.
bool instrumented() { return enableInstrumentation().load(std::memory_order_relaxed); }

// The call's error the way Call::Err gives it, for hooks that already hold
// the call's mutex.
platform::Error statusErrLocked(const Call& c) {
  // A missing status and one with code 0 both count as success and give the empty error.
  if (!c.status || c.status->code == 0) return platform::Error();
  if (callErrorSwitch().load(std::memory_order_relaxed)) {
    return platform::MakeError<callError>(c.service, c.methodName, c.status);
  }
  return status::Err(c.status);
}

// When the message has no privacy context, `present` is false and both flags stay false, whatever
// `pc` holds.
MonitoringData monitoring(bool present, const ::privacy::context::PrivacyContext& pc) {
  return MonitoringData{present && pc.has_ddt(), present && pc.has_prequest()};
}
MonitoringData requestPrivacy(const Call& c) {
  if (!c.req) return MonitoringData{};
  return monitoring(c.req->has_privacy_context(), c.req->privacy_context());
}
MonitoringData responsePrivacy(const Call& c) {
  return monitoring(c.resp.has_privacy_context(), c.resp.privacy_context());
}

// The partial form skips the check for required fields, so an incomplete set still yields its
// bytes. A null set gives an empty string.
std::string extensionBytes(const std::shared_ptr<status::MessageSet>& ms) {
  std::string out;
  if (ms) ms->SerializePartialToString(&out);
  return out;
}

// Without `withPrivacy` the two privacy fields keep their defaults; the request event asks for
// that, the end event fills them.
ServerMonitorInfo serverInfo(const Call& c, bool withPrivacy) {
  ServerMonitorInfo info;
  info.Service = c.service;
  info.Method = c.methodName;
  info.CallInfo = c.callInfo();
  info.Status = statusErrLocked(c);
  info.ReqExt = extensionBytes(c.ReqExt);
  info.EncryptedReqExt = extensionBytes(c.EncryptedReqExt);
  if (withPrivacy) {
    info.PrivacyContextReceived = requestPrivacy(c);
    info.PrivacyContextSent = responsePrivacy(c);
  }
  return info;
}

ClientMonitorInfo clientInfo(const Call& c) {
  return ClientMonitorInfo{c.monitoringName, c.methodName, c.callInfo(), statusErrLocked(c)};
}

// Either bit is enough; a call without a span counts as not sampled.
bool spanSampled(const Call& c) {
  if (!c.span) return false;
  trace::Mask m = c.span->Mask.load(std::memory_order_relaxed);
  return (m & (trace::kSampled | trace::kSpeculative)) != 0;
}

}  // namespace

namespace internal {
// The context that answers the call's own span. A client call's Context is
// its caller's, which holds the caller's span or none at all, while the
// records of a sampled call belong to the call's own span.
platform::ContextPtr spanContext(const Call* c) {
  if (c->ctx) return c->ctx;
  return Call::Context(c);
}
}  // namespace internal

// Replaces the whole set: a function left empty in `ops` is unset even if an earlier call
// installed it.
void SetHookPeerOps(hookPeerOps ops) { PeerOps() = std::move(ops); }

namespace internal {
std::string channelProtocol(ClientConn* cc) {
  const hookPeerOps& ops = PeerOps();
  // Calling an empty std::function throws, hence the test before the call.
  if (cc == nullptr || !ops.channelProtocol) return "";
  return ops.channelProtocol(cc);
}
std::string authProtocol(const AuthInfo* a, std::string fallback) {
  const hookPeerOps& ops = PeerOps();
  if (a == nullptr || !ops.authProtocol) return fallback;
  // A session without security names no protocol; it shows as the fallback.
  std::string name = ops.authProtocol(*a);
  return name.empty() ? fallback : name;
}
// Made on first use. The test and the creation are not atomic, so the caller must hold the call's
// mutex.
std::shared_ptr<rpctrace::Trace>& callTrace(Call* c) {
  if (!c->trace) c->trace = std::make_shared<rpctrace::Trace>();
  return c->trace;
}
}  // namespace internal

void monitorsHook(hookEvent ev, Call* c, const Payload&) {
  if (!instrumented()) return;
  switch (ev) {
    case hookClientStart:
      // The size test saves building the info, with its copied strings, when no monitor is
      // registered.
      if (clientStartMonitors().size() != 0) clientStartMonitors().run(clientInfo(*c));
      break;
    case hookClientResponseReceived:
      if (clientResponseMonitors().size() != 0) {
        clientResponseMonitors().run(
            ClientResponseMonitorInfo{requestPrivacy(*c), responsePrivacy(*c)});
      }
      break;
    case hookClientEnd:
      if (clientEndMonitors().size() != 0) clientEndMonitors().run(clientInfo(*c));
      break;
    case hookServerRequestReceived:
      if (serverStartMonitors().size() != 0) {
        serverStartMonitors().run(Call::Context(c), serverInfo(*c, false));
      }
      break;
    case hookServerEnd:
      if (serverEndMonitors().size() != 0) {
        serverEndMonitors().run(Call::Context(c), serverInfo(*c, true));
      }
      break;
    default: break;
  }
}

void orvelHook(hookEvent ev, Call* c, const Payload& p) {
  if (!instrumented() || !spanSampled(*c)) return;
  rpctrace::Trace& t = *internal::callTrace(c);
  switch (ev) {
    case hookClientRequestSent:
    case hookServerRequestReceived: {
      // Stored in the call and not in a local, because the end event adds its times to this struct
      // and sends it again whole.
      c->traceLifetime.Start = c->Start;
      // The cast truncates: a deadline of 2.9 seconds is kept as 2, and one of 0.5 as 0.
      if (c->req && c->req->has_deadline()) {
        // The span keeps whole seconds only.
        c->traceLifetime.Deadline = std::chrono::duration_cast<std::chrono::seconds>(
            unixtime::DurationFromFloatSeconds(c->req->deadline()));
      }
      t.SetLifetime(c->traceLifetime);
      c->traceAuth.Encrypted = c->encrypted;
      c->traceAuth.Signed = c->signed_;
      t.SetAuth(c->traceAuth);
      c->traceNetwork.QOS = c->effectiveQOS;
      const serverConnOps* ops = ServerConnOps();
      if (c->conn != nullptr && ops != nullptr && ops->LocalAddr) {
        c->traceNetwork.LocalAddr = ops->LocalAddr(c->conn);
      }
      t.SetNetwork(c->traceNetwork);
      t.OrvelRequestPayload(internal::spanContext(c), p);
      break;
    }
    case hookMessageReceived:
    case hookServerMessageSent:
      // A message in mid-stream has no status yet, so null is passed below and Final is left
      // alone.
      c->traceStream.Seqno = c->seqno;
      t.SetStreamState(c->traceStream);
      t.OrvelResponsePayload(internal::spanContext(c), p, nullptr);
      break;
    case hookClientEnd:
    case hookServerEnd:
      c->traceLifetime.Elapsed = c->elapsed;
      c->traceLifetime.ServerStart = c->serverStart;
      c->traceLifetime.ServerElapsed = c->serverElapsed;
      t.SetLifetime(c->traceLifetime);
      c->traceStream.Seqno = c->seqno;
      // Set only at the end event, which marks this payload as the last of the call.
      c->traceStream.Final = true;
      t.SetStreamState(c->traceStream);
      t.OrvelResponsePayload(internal::spanContext(c), p, c->status.get());
      break;
    default: break;
  }
}

void rpczHook(hookEvent ev, Call* c, const Payload&) {
  if (ev != hookClientEnd && ev != hookServerEnd) return;
  // Calls without a request header or a service name are left out of the statistics.
  if (!instrumented() || !c->req || c->service.empty()) return;
  rpcstats::Manager* m = rpcstats::DefaultManager();
  if (m == nullptr) return;
  rpcstats::Stat s;
  s.Status = rpcstatus::LegacyOfStatus(c->status.get());
  // The Stat covers a single call, so a call of 5 ms has 5 ms as both its least and its greatest
  // time.
  s.Elapsed = s.MinElapsed = s.MaxElapsed = s.ServerElapsed = c->elapsed;
  s.RequestBytes = c->RequestLen;
  s.ResponseBytes = c->RespLen;
  // The network address wins; the host name, which is unauthenticated, stands in when there is
  // none.
  std::string peer = c->remoteAddr ? c->remoteAddr->String() : c->remotePeer.UnauthenticatedHost;
  c->stat = s;
  // The direction is part of the key, so the sent and received sides of one call are counted apart
  // even within one process.
  c->statKey =
      rpcstats::Key{std::string(ev == hookClientEnd ? rpcstats::kSent : rpcstats::kReceived),
                    c->service, std::move(peer), c->methodName, ""};
  // Filed under the time the call started, not the time it ended.
  m->Add(absl::FromChrono(c->Start), c->statKey, c->stat);
}

}  // namespace zb::rpc
