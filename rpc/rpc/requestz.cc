// The request-trace call hook behind /requestz and its payload-size hook.
#include "base/unixtime/unixtime.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/callhooks.h"
#include "rpc/rpc/types.h"

namespace zb::rpc {

namespace internal {
std::string channelProtocol(ClientConn* cc);
std::string authProtocol(const AuthInfo* a, std::string fallback);
std::shared_ptr<rpctrace::Trace>& callTrace(Call* c);
platform::ContextPtr spanContext(const Call* c);
}  // namespace internal

namespace {

// A call without a status counts as successful, the same as one with code 0.
bool statusOK(const Call& c) { return !c.status || c.status->code == 0; }

// Refreshes what the trace shows of the call's security and peer: both may
// have been learned since the trace started.
void refreshAuthAndNetwork(Call* c) {
  // c->trace is dereferenced unchecked, so it must be set by now; both callers go through
  // callTrace first.
  rpctrace::Trace& t = *c->trace;
  c->traceAuth.PrivacyBoosted = c->privacyBoosted;
  // Without authInfo the Security text from the start of the trace stays in place.
  if (c->authInfo) c->traceAuth.Security = internal::authProtocol(c->authInfo.get(), "none");
  t.SetAuth(c->traceAuth);
  c->traceNetwork.RemoteAddr = c->remoteAddr;
  c->traceNetwork.Peer = c->remotePeer;
  c->traceNetwork.QOS = c->effectiveQOS;
  if (c->isClient()) c->traceNetwork.Protocol = internal::channelProtocol(c->client);
  t.SetNetwork(c->traceNetwork);
}

}  // namespace

// Fills in client, network, auth and lifetime details before Start. The values are kept on the
// call, so refreshAuthAndNetwork can later change single fields and send the whole record again.
void traceRequestStart(Call* c) {
  rpctrace::Trace& t = *internal::callTrace(c);
  if (c->isClient()) {
    t.SetClientInfo(rpctrace::ClientInfo{c->failFast});
    c->traceNetwork.Protocol = internal::channelProtocol(c->client);
  }
  c->traceNetwork.QOS = c->effectiveQOS;
  t.SetNetwork(c->traceNetwork);
  c->traceAuth.Security = internal::authProtocol(c->authInfo.get(), "none");
  t.SetAuth(c->traceAuth);
  c->traceLifetime.Start = c->Start;
  if (c->req && c->req->has_deadline()) {
    // The request trace keeps the deadline to the nanosecond.
    c->traceLifetime.Deadline = unixtime::DurationFromFloatSeconds(c->req->deadline());
  }
  t.SetLifetime(c->traceLifetime);
  // The direction prefix separates the two sides of one method: service "Echo" is traced as
  // "Sent.Echo" by a client and "Recv.Echo" by a server.
  t.Start(internal::spanContext(c), (c->isClient() ? "Sent." : "Recv.") + c->service,
          c->methodName);
}

// The method descriptor wins over the stream descriptor for the message type. With neither, or
// with an empty payload, nothing is recorded, but the auth and network details are still
// refreshed.
void traceRequestPayload(Call* c, const Payload& p) {
  const google::protobuf::Message* type = nullptr;
  if (c->md) {
    type = c->md->ArgumentType;
  } else if (c->sd) {
    type = c->sd->ClientMessageType;
  }
  rpctrace::Trace& t = *internal::callTrace(c);
  if (p.PayLen != 0 && type != nullptr) t.RecordPayload(p, type);
  refreshAuthAndNetwork(c);
}

void traceResponse(Call* c, const Payload& p, bool stream) {
  const google::protobuf::Message* type = nullptr;
  if (c->md) {
    // For a method descriptor, stream separates a streamed message from the final result; a stream
    // descriptor has one server message type for both.
    type = stream ? c->md->StreamType : c->md->ResultType;
  } else if (c->sd) {
    type = c->sd->ServerMessageType;
  }
  rpctrace::Trace& t = *internal::callTrace(c);
  if (p.PayLen != 0 && type != nullptr) t.RecordPayload(p, type);
  refreshAuthAndNetwork(c);
}

void requestzHook(hookEvent ev, Call* c, const Payload& p) {
  if (!enableInstrumentation().load(std::memory_order_relaxed)) return;
  switch (ev) {
    case hookClientStart:
      traceRequestStart(c);
      // Later client events check this flag, so a call that began while instrumentation was off
      // stays untraced even if it is switched on midway.
      c->traceStarted = true;
      break;
    case hookClientRequestSent:
      if (c->traceStarted) traceRequestPayload(c, p);
      break;
    case hookMessageReceived:
      // The same event means opposite directions: a client has received a streamed response, a
      // server another request message. Server calls without a connection are skipped.
      if (c->isClient()) {
        if (c->traceStarted) traceResponse(c, p, true);
      } else if (c->conn != nullptr) {
        traceRequestPayload(c, p);
      }
      break;
    case hookClientResponseReceived:
      if (c->traceStarted) traceResponse(c, p, false);
      break;
    case hookClientEnd:
      if (c->traceStarted) c->trace->Finish(c->status.get());
      break;
    case hookServerRequestReceived:
      // The trace must be started before the payload is recorded; on a server one event brings
      // both.
      traceRequestStart(c);
      traceRequestPayload(c, p);
      break;
    case hookServerMessageSent: traceResponse(c, p, true); break;
    case hookServerEnd:
      // A failed call's response carries no payload worth showing.
      if (statusOK(*c)) traceResponse(c, p, false);
      // Runs for failed calls too, so their traces also end, with the error status.
      internal::callTrace(c)->Finish(c->status.get());
      break;
    default: break;
  }
}

std::pair<int64_t, bool> requestzSizeHook(const MethodDesc*, const StreamDesc*, int32_t) {
  // The arguments are ignored: the limit is the trace's print length, whatever the method or
  // payload size.
  return {rpctrace::MaxProtoPrintLength(), true};
}

namespace internal {
void AddRequestzHooks() {
  AddCallHook(requestzHook);
  AddPayloadSizeHook(requestzSizeHook);
}
}  // namespace internal

}  // namespace zb::rpc
