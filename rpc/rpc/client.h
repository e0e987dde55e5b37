// The client side of one internal RPC: the service client handle (Client),
// the entry generated client code calls (InternalCall), the hooks around a
// call, and the send path that puts a call on a backend connection and
// takes its responses off again.
//
//   rpc::Client c;
//   c.ClientInit(channel, &svcDesc);
//   rpc::ClientCallDesc d;
//   d.MethodName = "/Svc.Method";
//   d.Request = &req;
//   d.Reply = &reply;
//   auto [call, err] = c.InternalCall(ctx, d);
//
// The caller's thread runs the call's event loop; every other party (the
// connection's reader, the deadline and resend timers, the parent context's
// end, a cancel from any thread) talks to the call by pushing events on its
// queue. The lock order is in rpc/rpc/rpc.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "base/status/status.h"
#include "net/rpc/rpc.pb.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/types.h"
#include "rpc/rpctypes/rpctypes.h"

namespace zb::rpc {

class ClientConn;
class netAddrConn;
class Stream;

// Sets the caller-owned fields of a call. The channel's default options are
// applied before the caller's.
class CallOption {
 public:
  virtual ~CallOption() = default;
  // Called with the call once it has finished.
  virtual void after(Call* call) = 0;
  // Called with the call before it starts; an error ends the call with
  // CLIENT_ERROR and the error's text.
  virtual platform::Error before(Call* call) = 0;
};
using CallOptionRef = std::shared_ptr<CallOption>;

// The messages a legacy streaming call delivers, in order; closed after the
// call.
using StreamChan = platform::Chan<std::shared_ptr<google::protobuf::Message>>;

struct ClientCallDesc {
  const rpc::ServiceDesc* ServiceDesc = nullptr;
  std::string ServiceName;
  // The full method name, normally "/" service "." method.
  std::string MethodName;
  const rpc::MethodDesc* MethodDesc = nullptr;
  const google::protobuf::Message* Request = nullptr;
  google::protobuf::Message* Reply = nullptr;
  // A legacy streaming method's responses; none for any other call.
  std::shared_ptr<StreamChan> Stream;
  std::vector<CallOptionRef> CallOptions;
  // Where the call's final error is stored; none means the call uses its own.
  platform::Error* Errp = nullptr;
};

// What the hooks around a call are told of it.
struct Params {
  uint64_t CallID = 0;
  std::string ProtoPackage;
  std::string Service;
  std::string Method;
  std::string DialAddr;
  bool BidiStreaming = false;
  platform::ContextPtr Context;
};

struct PreSendData {
  const google::protobuf::Message* Request = nullptr;
  rpctypes::Peer RemotePeer;
};

struct AfterCallData {
  rpctypes::CallInfo CallInfo;
  const google::protobuf::Message* Reply = nullptr;
  std::shared_ptr<status::MessageSet> RespExt;
  status::StatusPtr Status;
};

struct BeforeCallData {
  const google::protobuf::Message* Request = nullptr;
  // The call's request extensions; a hook may replace them.
  std::shared_ptr<status::MessageSet>* ReqExt = nullptr;
  // Copies the call's security statistics; empty when the call has none.
  std::function<void(rpc::securityStats*)> FillSecurityStats;
  platform::Error CurrentError;
  // A hook may leave one here; it runs just before the request is written.
  preSendHook PreSendHook;
};

// A before-call hook returns the after-call hook to run when the call ends
// (or none) and an error that ends the call before anything is sent.
using beforeCallHook =
    std::function<std::pair<afterCallHook, platform::Error>(const Params&, BeforeCallData&)>;
// Appends to the process-wide list; meant for start-up, before calls run.
void RegisterBeforeCallHook(beforeCallHook h);

using callHookFunc = std::function<std::pair<CallRef, platform::Error>(const platform::ContextPtr&,
                                                                       const ClientCallDesc&)>;
using streamHookFunc = std::function<std::shared_ptr<Stream>(
    const platform::ContextPtr&, const std::string& method, const StreamDesc* sd,
    const std::vector<CallOptionRef>& opts)>;

class Client {
 public:
  // Ends the process with "rpc: Client initialized with nil connection"
  // for no channel.
  void ClientInit(ClientConn* cc, const ServiceDesc* sd);
  void SetServiceName(const std::string& name);
  void SetServiceNameSuffix(const std::string& suffix);
  void SetCallHook(callHookFunc h) { callHook = std::move(h); }
  void SetStreamHook(streamHookFunc h) { streamHook = std::move(h); }

  // Runs one call to its end: the call record (to inspect afterwards) and
  // the call's final error, also stored through d.Errp.
  std::pair<CallRef, platform::Error> InternalCall(const platform::ContextPtr& ctx,
                                                   const ClientCallDesc& d);

  // Opens a stream of this client's service: through the stream hook when
  // one is set, else as a call that lives on a thread of its own until the
  // stream ends. `sd` none means the service's stream named by `method`.
  // Once the stream exists, every later failure (the connection, the
  // deadline, the peer) reaches its operations as its abort status; the
  // error is only for a stream that could not be made or started.
  std::pair<std::shared_ptr<Stream>, platform::Error> NewStream(
      const platform::ContextPtr& ctx, const std::string& method, const StreamDesc* sd,
      const std::vector<CallOptionRef>& opts);

  ClientConn* Conn = nullptr;
  const ServiceDesc* sd = nullptr;
  std::string serviceName;
  std::string monitoringName;
  callHookFunc callHook;
  streamHookFunc streamHook;
};

// One client-call event kind each.
enum : int {
  kEventResponse = 1,
  kEventCallError = 2,
  kEventResend = 3,
  kEventCancel = 4,
  // A stream's end of data or abort went out: the call may be over.
  kEventStreamDone = 5,
};

// The send path, run by the call's own thread.
//
// ClientConn::sendRPC, pickBackend, handleCallError and sendCancel and
// netAddrConn::sendRPC are members (rpc/rpc/clientconn.h). These are the
// free parts.

// Runs the call's pre-send hooks against the connection's peer; the first
// error ends the call.
platform::Error runPreSendCallHooks(const CallRef& call, const Params& params, netAddrConn* nc);
// Handles one response event from the call's connection; true when the call
// goes on waiting. The event's frame is given back to the pools.
bool handleResponse(const CallRef& call, netAddrConn* nc, clientEventRef& ev);
// The delay before resend number `n` and whether one is wanted.
std::pair<platform::Duration, bool> delayResend(const CallRef& call, int n);
std::pair<platform::Duration, bool> delayResendForConnectionFailureStatus(
    const CallRef& call, int n, const RPC_ConnectionFailureStatus& cfs);
// What the resend rule decides after a call-error event from the call's
// connection: end the call, or send again now, or after `delay`.
struct resendDecision {
  bool end = true;
  platform::Duration delay{0};
};
resendDecision decideResend(const CallRef& call, netAddrConn* nc, const status::StatusPtr& st,
                            int* attempts);
// Raises the method's security state after an "insufficient security"
// error: the new state and whether it was raised.
std::pair<secState, bool> upgradeSecurity(Call* call);

// The codec's frame-finishing step as the call flow uses it, with the
// test switch below.
std::pair<Message*, platform::Error> callFinishReadRPC(rpc::conn* c, google::protobuf::Message* hdr,
                                                       Message* m, int64_t n, platform::Error err);

namespace internal {
// When on, callFinishReadRPC fails with "fake finishReadRPC failure". Tests only.
void SetFakeFinishReadRPCFailure(bool on);
// When set, the response handler pauses after each response: it sends one
// value and then waits to receive one. Tests only.
void SetResponseHandlerTestChan(std::shared_ptr<platform::Chan<int>> ch);
}  // namespace internal

}  // namespace zb::rpc
