// The record of one internal RPC (Call), client or server side, its own
// context (callContext) and its error form (callError).
//
// The RPC core's lock order is in rpc/rpc/rpc.h.
//
// Calls are shared-owned (std::shared_ptr<Call>, made with std::make_shared
// so that their context can refer back to them); timers and callbacks hold
// weak references. The connection, channel, address connection and stream a
// call uses are referred to, never owned: they outlive the calls they carry.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "base/log/log.h"
#include "base/status/status.h"
#include "env/netqos/netqos.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/stream.pb.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/timer.h"
#include "rpc/rpc/duplicate.h"
#include "rpc/rpc/message.h"
#include "rpc/rpc/sync.h"
#include "rpc/rpc/types.h"
#include "rpc/rpctrace/rpctrace.h"
#include "rpc/rpctypes/rpctypes.h"
#include "veltrum/veltrum/veltrum.h"

namespace zb::trace {
class Span;
}  // namespace zb::trace

namespace zb::rpc {

// Completed by the connection, channel, client-call and stream units.
class conn;
class ClientConn;
class netAddrConn;
class streamImpl;
class Client;
class AuthInfo;
struct Params;
struct AfterCallData;
struct PreSendData;

class Call;
class callContext;
class InboundCall;

// One event of a client call's queue: a response, a call error, a resend or
// a cancel.
struct clientEvent {
  int kind = 0;
  Message* msg = nullptr;  // the received frame, not yet decoded; freed with the event
  ::RPC_Response resp;
  platform::Error err;
  netAddrConn* nc = nullptr;
  status::StatusPtr status;
};
using clientEventRef = std::shared_ptr<clientEvent>;
// Gives a dropped event's frame back to the pools.
void freeEventFrame(clientEventRef& ev);

struct securityStats {
  int Scope = 0;
  int Source = 0;
  int CredType = 0;
};

struct PayloadFormat {
  int32_t Format = 0;
};

using afterCallHook = std::function<void(const Params&, const AfterCallData&)>;
using preSendHook = std::function<platform::Error(const Params&, const PreSendData&)>;
using authorityFunc = std::function<platform::Error(
    const platform::ContextPtr&, status::MessageSet* reqExt, status::MessageSet* encReqExt)>;

// The status a call keeps of what cancelled it: the first one stays.
class cancelStatusHolder {
 public:
  status::StatusPtr Load() const {
    std::lock_guard<std::mutex> l(mu_);
    return st_;
  }
  // Stores `st` unless a status is already held; true when stored.
  bool StoreFirst(status::StatusPtr st) {
    std::lock_guard<std::mutex> l(mu_);
    if (st_) return false;
    st_ = std::move(st);
    return true;
  }

 private:
  mutable std::mutex mu_;
  status::StatusPtr st_;
};

// The fields are the RPC core's own; code outside the package uses the
// methods. `mu` guards the fields that change while the call runs.
class Call : public std::enable_shared_from_this<Call> {
 public:
  Call();
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  status::StatusPtr status;
  std::shared_ptr<status::MessageSet> ReqExt;
  std::shared_ptr<status::MessageSet> RespExt;
  std::shared_ptr<status::MessageSet> EncryptedReqExt;
  std::chrono::system_clock::time_point Start;
  platform::Duration elapsed{0};
  std::chrono::system_clock::time_point serverStart;
  platform::Duration serverElapsed{0};
  int64_t RequestLen = 0;
  int64_t RespLen = 0;
  std::shared_ptr<google::protobuf::Message> PayValue;
  const MethodDesc* md = nullptr;
  const StreamDesc* sd = nullptr;
  rpctypes::Peer remotePeer;
  std::optional<rpctypes::NetAddr> remoteAddr;
  rpc::conn* conn = nullptr;
  bool encrypted = false;
  bool signed_ = false;
  std::string delegationToken;
  uint64_t id = 0;
  std::atomic<uint32_t> atomicStarted{0};
  std::shared_ptr<::RPC_Request> req;
  ::RPC_Response resp;
  std::string service;
  std::string monitoringName;
  std::string methodName;
  const ServiceDesc* svcd = nullptr;
  bool privacyBoosted = false;
  netqos::Class effectiveQOS;
  std::shared_ptr<rpctrace::Trace> trace;
  rpctrace::Auth traceAuth;
  rpctrace::Lifetime traceLifetime;
  rpctrace::Network traceNetwork;
  rpctrace::StreamState traceStream;
  std::shared_ptr<AuthInfo> authInfo;
  // Made with the call and never replaced: the context answers with it.
  std::shared_ptr<trace::Span> span;
  std::shared_ptr<trace::Span> parentSpan;
  veltrum::HandleRef veltrum;
  std::shared_ptr<callContext> ctx;
  platform::ContextPtr userCtx;
  failFastOption userFailFast = kFailFastUnset;
  uint64_t schedulingHash = 0;
  bool streaming = false;
  int32_t seqno = 0;
  bool bidiStreaming = false;
  streamImpl* bidiStream = nullptr;
  // Owns bidiStream: the stream lives as long as its call.
  std::shared_ptr<streamImpl> bidiStreamHold;
  std::string marshaledArgs;
  platform::Duration elapsedOnSend{0};
  platform::Duration elapsedOnRecv{0};
  platform::Duration elapsedOnCloseSend{0};
  // The call's deadline: deadlineDone stops the call's waits (a write
  // waiting for room among them) the moment the deadline passes, before the
  // timer cancels the call; deadlineCancelled once it has.
  std::shared_ptr<platform::Event> deadlineDone;
  std::shared_ptr<platform::Event> deadlineCancelled;
  platform::TimerHandle deadlineTimer;
  platform::ContextPtr parentCtx;
  std::function<void()> parentCtxCancel;
  std::function<void()> endTracing;
  ClientConn* client = nullptr;
  std::string delegatedRole;
  bool failFast = false;
  bool forceEncrypt = false;
  std::atomic<int32_t> atomicUseCount{0};
  std::vector<afterCallHook> ach;
  std::vector<preSendHook> upsh;
  std::shared_ptr<rpc::securityStats> securityStats;
  netAddrConn* nc = nullptr;
  // Keeps the connection the call was last bound to alive while its events
  // (which name it by address) may still arrive; replaced by the next pick.
  std::shared_ptr<netAddrConn> ncHold;
  bool multipleResponses = false;
  std::shared_ptr<rpc::eventQueue<clientEventRef>> eventQueue;
  std::shared_ptr<const google::protobuf::Message> inter;
  std::shared_ptr<protoMessageQueue<std::shared_ptr<google::protobuf::Message>>> streamQueue;
  std::shared_ptr<const google::protobuf::Message> args;
  std::shared_ptr<google::protobuf::Message> reply;
  std::function<void()> freebuf;
  mutable std::mutex mu;
  bool used = false;
  cancelStatusHolder cancelStatus;
  bool requestPayloadLogged = false;
  bool spanStarted = false;
  bool logStarted = false;
  bool traceStarted = false;
  bool authoritySet = false;
  authorityFunc authority;
  rpcstats::Stat stat;
  rpcstats::Key statKey;
  std::function<void(platform::Duration)> preRespHook;
  int64_t wireInBytes = 0;
  int64_t wireOutBytes = 0;
  std::shared_ptr<PayloadFormat> requestFormat;

  // Construction and context.
  // Makes the call's context as a child of `ctx` (the client is not read).
  void ClientInit(Client* c, platform::ContextPtr ctx);
  void InternalSetContext(platform::ContextPtr ctx);
  // The caller's context on the client side; on the server side the
  // handler's context when set, else the call's own. On no call the process
  // ends: callers reach it through this static form.
  static platform::ContextPtr Context(const Call* c);
  platform::ContextPtr Context() const { return Context(this); }

  // Read accessors.
  bool EndUserCredsRequested() const;
  bool AuthoritySet() const { return authoritySet; }
  // Server side only; ends the process on a client call.
  bool Signed() const;
  std::string Method() const;
  rpctypes::Peer RemotePeer() const;
  uint64_t SchedulingHash() const;
  std::optional<rpctypes::NetAddr> RemoteAddr() const { return remoteAddr; }
  // The connection's; server side only (the process ends without one).
  std::optional<rpctypes::NetAddr> LocalAddr() const;
  bool StreamingGatlow() const;

  // Server-side trace writers; end the process on a client call.
  template <class... A>
  void Tracef(std::string_view format, const A&... a) {
    serverOnly("rpc: Tracef only available in Server");
    std::lock_guard<std::mutex> l(mu);
    if (trace) trace->Printf(format, a...);
  }
  void LazyLog(std::shared_ptr<requestz::EventValue> v, bool sensitive);

  // Setters.
  void InternalSetSecurityStats(std::shared_ptr<rpc::securityStats> s) {
    securityStats = std::move(s);
  }
  void InternalFreeCallBuffer();
  void setMethod(std::string_view fullMethod);
  platform::Error setStatus(int64_t code, std::string msg);
  platform::Error setStatusLocked(int64_t code, std::string msg);

  // No error for a call without status or with code 0, else the status (or
  // a callError when the process-wide switch is on).
  platform::Error Err() const;

  // "rpc.Call(not started, client)", "rpc.Call(/S.M, #00000000000000ff, server)".
  std::string String() const;
  // A 1024-byte frame with the call's security flags.
  Message* newMessage() const;
  // Drops what belongs to the call's traffic once it is finished.
  void clear();
  void reportFeatureUsage() const;
  rpctypes::CallInfo callInfo() const;

  bool isClient() const { return client != nullptr; }

  // Server side.
  // Writes one response frame: the final one, an intermediate one of a
  // server stream, or a stream message (`hdr`). The payload is PayValue
  // when set, else `pay`. A pending `dup` is finished with the call's status
  // on every return. The frame returned belongs to the caller.
  std::pair<Message*, platform::Error> sendResponse(const dupEntryRef& dup,
                                                    std::optional<std::string_view> pay,
                                                    platform::Duration elapsed, bool final,
                                                    const ::rpc::StreamHeader* hdr);
  // Sends PayValue as the next intermediate response of a server stream.
  platform::Error SendStreamResponse();
  // Ends the call early with `st` (never none); only the first cancel counts.
  void cancelServerCall(status::StatusPtr st);

 private:
  void serverOnly(const char* text) const;
};
using CallRef = std::shared_ptr<Call>;

// A call's own context: it ends when the call finishes (canceled, or
// deadline exceeded for a call that ended with DEADLINE_EXCEEDED), and it
// answers the call's inbound view, span and Veltrum handle, values made by
// the registered extractors, and what its parent holds, which it keeps.
class callContext : public platform::Context {
 public:
  callContext(std::weak_ptr<Call> call, platform::ContextPtr parent);
  ~callContext() override;

  // Before the context is handed out.
  void setDeadline(std::chrono::steady_clock::time_point d) { SetOwnedDeadline(d); }
  // Ends the context with `st` (CANCELLED when none); the first status stays.
  void finish(status::StatusPtr st);
  // The final status; none until finished.
  status::StatusPtr st() const;

  // "rpc.callContext(<deadline> [<time left>])", "rpc.callContext(no deadline)".
  std::string String() const override;

 protected:
  const std::any* OwnedValue(const void* key) const override;

 private:
  // Keeps one answer per distinct value at a fixed address.
  template <class T>
  const std::any* pin(std::list<std::any>& slot, const T& v) const;

  std::weak_ptr<Call> call_;
  mutable std::shared_mutex mu_;
  status::StatusPtr st_;
  // Node-based: a stored value keeps its address.
  mutable std::unique_ptr<std::map<const void*, std::any>> values_;
  // Lists: a stored value keeps its address, and a context that is never
  // asked allocates nothing (a deque allocates as it is made, and a call
  // makes one context).
  mutable std::list<std::any> inbound_;
  mutable std::list<std::any> span_;
  mutable std::list<std::any> veltrum_;
};

// The error form of a call's status when the process asks for it.
class callError : public platform::ErrorValue, public status::Statuser {
 public:
  callError(std::string service, std::string method, status::StatusPtr st)
      : service(std::move(service)), method(std::move(method)), status(std::move(st)) {}
  std::string Message() const override;
  status::StatusPtr GetStatus() const override { return status; }
  status::StatusPtr Status() const { return status; }

  std::string service;
  std::string method;
  status::StatusPtr status;
};

// The process-wide switch that makes Call::Err return a callError.
std::atomic<bool>& callErrorSwitch();

// The two process-wide context-key registries.
using valueExtractor = std::function<std::any(Call*)>;
using contextCopier = std::function<platform::Error(Call*, const std::any&)>;
// `name` is the key's name for verbose lines. Before calls start.
void RegisterValueExtractor(const void* key, std::string name, valueExtractor f);
void RegisterContextCopier(const void* key, std::string name, contextCopier f);

// Copies the values of the registered keys that `ctx` holds into the call;
// the first copier error ends the walk.
platform::Error copyContextValuesIntoCall(const platform::ContextPtr& ctx, Call* c);

// The status for a caller's context that ended: DEADLINE_EXCEEDED for a
// deadline, CANCELLED for a cancel, ERROR otherwise, with the error's text.
status::StatusPtr contextErrorStatus(const platform::Error& err);

namespace internal {
// The feature bits reportFeatureUsage records.
rpcstats::PlinketFeature featureBits(const Call& c);
void MakeContextRegistries();
}  // namespace internal

}  // namespace zb::rpc
