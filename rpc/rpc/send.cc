// The send path of a client call: binding it to a backend connection, one
// send attempt with its header fields and checks, the handling of each
// response frame, the release of a failed attempt, the resend rule, the
// cancel frame and the security upgrade. Everything here runs on the call's
// own thread except the connection close a condemned attempt starts.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/detach/detach.h"
#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/timeutil/timeutil.h"
#include "base/unixtime/unixtime.h"
#include "env/proxied/proxied.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "observe/aclreg/aclreg.h"
#include "platform/fmt.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "privacy/propagation/propagation.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/client_internal.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/stream.h"
#include "rpc/schema/frame_format.h"
#include "rpc/schema/options.h"
#include "rpc/schema/status.h"

namespace zb::rpc {
namespace {

status::StatusPtr RPCStatus(rpcstatus::Code code, std::string msg) {
  return std::make_shared<status::Status>(rpcstatus::RPCSpace(), code, std::move(msg));
}

// A null pointer and a status with code 0 both count as success, so callers can test call->status
// straight after a response without a null check of their own.
bool IsErrorStatus(const status::StatusPtr& st) { return st && st->code != 0; }

std::string Text(const status::StatusPtr& st) { return status::String(st.get()); }

std::atomic<bool> g_fakeFinishReadRPCFailure{false};

// Allocated once and not destroyed, so a call thread still running while the process exits finds a
// live mutex. TestChan below works the same way and is read and written with this mutex held.
std::mutex& TestChanMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<platform::Chan<int>>& TestChan() {
  static auto* ch = new std::shared_ptr<platform::Chan<int>>;
  return *ch;
}

// Lets a test hold the call's thread right after a response was handled.
void responseHandlerPause(const Call& call) {
  // The channel pointer is copied under the lock, and the waiting below happens without it.
  // SetResponseHandlerTestChan can therefore replace the channel while a handler is held, and the
  // copy keeps the old channel alive until that handler goes on.
  std::shared_ptr<platform::Chan<int>> ch;
  {
    std::lock_guard<std::mutex> l(TestChanMu());
    ch = TestChan();
  }
  if (!ch) return;
  if (auto v = log::V(1)) v.Infof("%v: response handled, telling the test", call.String());
  // The handshake has two halves: this send tells the test that a response was handled, and the
  // receive below blocks until the test sends something back.
  ch->Send(0);
  if (auto v = log::V(1)) v.Infof("%v: waiting for the test to go on", call.String());
  (void)ch->Recv();
  if (auto v = log::V(1)) v.Infof("%v: the test lets the call go on", call.String());
}

// The status an error stands for: its own when it carries one, else a
// CLIENT_ERROR with its text.
status::StatusPtr clientErrorStatus(const platform::Error& err) {
  auto [st, found] = status::FromError(err);
  if (found && st) return st;
  return RPCStatus(rpcstatus::kClientError, err.message());
}

// The one-line trace every delayed resend leaves on the channel's trace.
void traceResend(const CallRef& call, platform::Duration delay, int n) {
  ClientConn* cc = call->client;
  if (cc == nullptr) return;
  std::string callText, statusText;
  {
    // The call's fields are turned into text under its own lock, which is released before the
    // channel's lock is taken. Nesting them would put the channel's lock inside the call's, the
    // order netAddrConn::sendRPC avoids.
    std::lock_guard<std::mutex> l(call->mu);
    callText = call->String();
    statusText = Text(call->status);
  }
  std::lock_guard<std::mutex> l(cc->mu);
  cc->tracef("tight resend loop for %s: sleeping %s before resend number %d, last error: %v",
             callText, platform::DurationString(delay), n, statusText);
}

// A request frame whose caller went on to wait for the answer instead of
// for the write: a failed write reaches the call as a failed send would.
void tellSendFailed(const std::shared_ptr<void>& owner, void* nc, platform::Error err) {
  // The owner is the CallRef that netAddrConn::sendRPC passed to writeRPC with this function,
  // which makes the cast from void valid. The function takes no call lock; it just queues an
  // event. The event names the connection, so a loop that has moved on to another one can tell the
  // report is stale.
  auto* call = static_cast<Call*>(owner.get());
  auto ev = std::make_shared<clientEvent>();
  ev->kind = kEventCallError;
  ev->status = rpcstatus::Default(err, rpcstatus::kUnreachable);
  ev->nc = static_cast<netAddrConn*>(nc);
  if (call->eventQueue) call->eventQueue->push(std::move(ev));
}

}  // namespace

// ---- Frame finishing as the call flow uses it.

std::pair<Message*, platform::Error> callFinishReadRPC(rpc::conn* c, google::protobuf::Message* hdr,
                                                       Message* m, int64_t n, platform::Error err) {
  // The caller has given up the frame by now and does not free it when an error comes back, so the
  // faked failure frees it here before returning null.
  if (g_fakeFinishReadRPCFailure.load(std::memory_order_relaxed)) {
    if (m) msgfree(m);
    return {nullptr, platform::NewError("fake finishReadRPC failure")};
  }
  return finishReadRPC(c, hdr, m, n, std::move(err));
}

namespace internal {

void SetFakeFinishReadRPCFailure(bool on) { g_fakeFinishReadRPCFailure.store(on); }

void SetResponseHandlerTestChan(std::shared_ptr<platform::Chan<int>> ch) {
  std::lock_guard<std::mutex> l(TestChanMu());
  TestChan() = std::move(ch);
}

}  // namespace internal

// ---- Picking a backend.

status::StatusPtr ClientConn::sendRPC(const CallRef& call, const Params& params) {
  // A non-null status means no backend was bound. After a successful pick the call names its
  // connection until something releases it: a failure of the send below leaves call->nc set, and
  // handleCallError is what gives the connection and the backend back.
  if (auto st = pickBackend(call)) return st;
  rpc::netAddrConn* nc;
  {
    std::lock_guard<std::mutex> l(call->mu);
    nc = call->nc;
  }
  return nc->sendRPC(call, params);
}

// Asks for a backend address, looks up the connection for it and binds that to the call. On
// failure the call stays unbound, so a later handleCallError finds no connection and has nothing
// to give back.
status::StatusPtr ClientConn::pickBackend(const CallRef& call) {
  auto [address, st] = get(call.get());
  if (st) return st;
  std::shared_ptr<rpc::netAddrConn> nc = netAddrConn(address);
  if (!nc) {
    // The address was already taken from the balancer by get. With no connection to bind there
    // will be no later release, so it is put back here to keep each get matched by one put.
    put(address, call.get());
    return Canned().statusClosing;
  }
  std::lock_guard<std::mutex> l(call->mu);
  // An attempt must start unbound. handleCallError and sendCancel clear the field when they
  // release a connection; overwriting a live one would lose the put it still owes.
  if (call->nc != nullptr) log::Fatalf("cc.pickBackend: call.nc unexpectedly non-nil");
  // The raw pointer names the current connection and is cleared on release, while ncHold keeps the
  // object alive. That is why handleCallError can still use the pointer after clearing call->nc.
  // The raw pointer is read first because the move on the next line empties nc.
  call->nc = nc.get();
  call->ncHold = std::move(nc);
  return nullptr;
}

// ---- One send attempt.

platform::Error runPreSendCallHooks(const CallRef& call, const Params& params, netAddrConn* nc) {
  // Starts from an error the call already carries, then runs the non-empty hooks even after one
  // has failed, keeping the first error. With hooks a and b failing and c succeeding, all three
  // run and the result is the error of a.
  platform::Error err = call->Err();
  PreSendData data;
  data.Request = call->args.get();
  if (nc != nullptr && !nc->rLock()) {
    std::shared_ptr<AuthInfo> ai = nc->conn ? nc->conn->authInfo : nullptr;
    nc->rUnlock();
    if (ai) data.RemotePeer = ai->RemotePeer();
  }
  for (const preSendHook& h : call->upsh) {
    if (!h) continue;
    platform::Error e = h(params, data);
    if (!err) err = std::move(e);
  }
  data = PreSendData{};
  if (err) {
    std::lock_guard<std::mutex> l(call->mu);
    call->status = clientErrorStatus(err);
  }
  return err;
}

// Makes one attempt on this connection. A non-null result means the attempt failed and the caller
// has to release the call. Null means either that the frame was handed over or that the deadline
// passed during the write, so it is no proof that the request went out.
status::StatusPtr netAddrConn::sendRPC(const CallRef& call, const Params& params) {
  if (auto v = log::V(2)) v.Infof("%v: sendRPC(%s)", String(), call->String());
  std::shared_ptr<rpc::conn> c;
  bool wasDialed, boosted;
  if (auto st = rLock()) return st;
  c = conn;
  wasDialed = dialed;
  boosted = privacyBoosted;
  rUnlock();
  // This status is neither UNREACHABLE nor ERROR, so handleCallError leaves the connection alone
  // while it may still be dialling. It is not a persistent error either, so a call that is not
  // fail-fast may be sent again.
  if (!wasDialed) return RPCStatus(rpcstatus::kServerError, "server connection lost");
  if (!c) {
    log::Errorf("%v: BUG: dial succeeded but conn is nil", String());
    return RPCStatus(rpcstatus::kUnreachable, "rpc: BUG: nil conn in sendRPC");
  }
  // The hooks run before the call's lock is taken below, because runPreSendCallHooks locks the
  // call itself to store the status. Bidirectional streams skip the hooks here.
  if (!call->bidiStreaming && !call->upsh.empty()) {
    if (runPreSendCallHooks(call, params, this)) {
      std::lock_guard<std::mutex> l(call->mu);
      return call->status;
    }
  }

  // Read before the call's lock: the channel's lock never comes inside it.
  const bool channelExempt = cc != nullptr && cc->IsExempt();
  const std::string dialAddr = cc != nullptr ? cc->addr : std::string();

  active.add(call->id, call);
  // A close that began since the check above has already taken the table's
  // calls: one entered now would never hear of it.
  if (auto st = rLock()) {
    active.remove(call->id, call);
    return st;
  }
  rUnlock();

  // Held from here to the end, including the write, so a response to this attempt is not processed
  // until the byte counts and the request-sent hook are done.
  std::unique_lock<std::mutex> l(call->mu);
  // A cancel stored before this point stops the attempt before anything is written. The call stays
  // in the active table on this and the later error returns; handleCallError takes it out.
  if (auto st = call->cancelStatus.Load()) return st;

  ::RPC_Request* req = call->req.get();
  // A boosted connection raises a call that is signed but not encrypted. The flag stays on the
  // call, so handleResponseFrame will then refuse an answer that is not encrypted.
  if (rpc_enable_privacy_boost_policy->load() && boosted && call->signed_ && !call->encrypted) {
    call->encrypted = true;
    call->privacyBoosted = true;
    if (req) req->set_payload_display_when_private(true);
  }

  call->remoteAddr = c->RemoteNetAddr(protocol);
  call->effectiveQOS = netqos::Class(c->effectiveQOS);

  if (c->authInfo) {
    call->authInfo = c->authInfo;
    call->remotePeer = c->authInfo->RemotePeer();
    if (!call->delegatedRole.empty() && call->delegationToken.empty()) {
      rpctypes::Peer role;
      role.User = call->delegatedRole;
      auto token = c->authInfo->DelegationToken(role);
      if (!token.ok()) {
        return RPCStatus(
            rpcstatus::kClientError,
            platform::Sprintf("cannot delegate role %q: %v", call->delegatedRole, token.error()));
      }
      call->delegationToken = *token;
    }
  }

  bool requiresPackageNames;
  double dependencyLayer;
  {
    // The connection's lock is taken inside the call's. Testing and setting sentVersion under it
    // means that, of several calls starting together, one carries the protocol version.
    std::lock_guard<std::mutex> cl(c->mu);
    requiresPackageNames = c->serverRequiresPackageNames;
    dependencyLayer = c->serverDependencyLayer;
    if (!c->sentVersion) {
      if (req) req->set_protocol_version(3);
      c->sentVersion = true;
    }
  }

  std::string packageName;
  if (call->md && !call->md->PackageName.empty()) {
    packageName = call->md->PackageName;
  } else if (call->sd) {
    packageName = call->sd->PackageName;
  }

  if (protocol != "unix") {
    aclreg::OutboundInfo info;
    info.ProtoPackageName = packageName;
    info.Service = call->service;
    info.Method = call->methodName;
    info.HivaneCell = call->remotePeer.HivaneCell;
    info.UnauthenticatedHost = call->remotePeer.UnauthenticatedHost;
    info.Username = call->remotePeer.User;
    info.RemoteAddress = call->remoteAddr ? call->remoteAddr->String() : c->raddr;
    info.IsHivaneJob = call->remotePeer.IsHivaneJob;
    info.ServerLayer = dependencyLayer;
    // Either source is enough: an exemption in the call's context covers that call, while the
    // channel's covers the calls made through it. The channel's part was read earlier, before the
    // call's lock.
    info.IsExempt = proxied::IsExempt(call->parentCtx) || channelExempt;
    info.Protocol = ::production::dependency::rpc::outboundacl::PROTOCOL_PLINKET;
    info.DialAddr = dialAddr;
    // The check comes before a message is allocated, so returning here leaves nothing to free. The
    // code counts as persistent, so decideResend ends a refused call instead of trying again.
    if (!aclreg::OutboundACL().IsAllowed(info)) {
      return RPCStatus(
          rpcstatus::kDependencyBlocked,
          platform::Sprintf("%s.%s: rpc denied by outboundacl", call->service, call->methodName));
    }
  }

  if (call->bidiStreaming && call->bidiStream) {
    call->bidiStream->initPeer(call->remoteAddr, call->remotePeer);
  }

  Message* m = call->newMessage();
  if (requiresPackageNames && !packageName.empty() && req) req->set_package_name(packageName);

  std::optional<std::span<const uint8_t>> marshaled;
  if (!call->marshaledArgs.empty()) {
    marshaled = std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(call->marshaledArgs.data()), call->marshaledArgs.size());
  }
  const int32_t* format = call->requestFormat ? &call->requestFormat->Format : nullptr;
  // The result has three cases: a status means the write failed, timeout means it gave up for the
  // deadline, and otherwise n bytes are accounted for. The last argument shares ownership of the
  // call, which keeps it alive for a write failure reported after this function has returned.
  writeRPCResp w = writeRPC(c.get(), call->parentCtx ? call->parentCtx : platform::Background(), m,
                            req, call->args.get(), marshaled, call->md, call->sd, false, false,
                            call->deadlineDone.get(), format, !call->bidiStreaming,
                            {tellSendFailed, call, this});
  status::StatusPtr result;
  if (w.st) {
    result = w.st;
  } else if (!w.timeout) {
    // RequestLen holds the size of the latest attempt, while wireOutBytes adds up over all of
    // them. Two attempts of 100 bytes leave 100 and 200. The request-sent hook below runs for the
    // first successful write only.
    call->RequestLen = w.n;
    call->wireOutBytes += w.n;
    if (!call->requestPayloadLogged) {
      runHooksLocked(call.get(), hookClientRequestSent, &m->hd);
      call->requestPayloadLogged = true;
    }
    // A fail-fast call is never sent again, so its request can go now. Other calls keep theirs
    // because decideResend may ask for another attempt.
    if (call->failFast) call->args.reset();
  } else {
    // The deadline passed while the write waited or ran; the deadline's own
    // cancel ends the call.
    if (w.completeTimeout) active.remove(call->id, call);
    call->args.reset();
  }
  msgfree(m);
  return result;
}

// ---- Responses.

namespace {

// The body of handleResponse; true when the call goes on waiting.
bool handleResponseFrame(const CallRef& call, netAddrConn* nc, clientEventRef& ev) {
  std::shared_ptr<rpc::conn> c;
  if (nc->rLock()) {
    // The closing connection reports the call's error.
    freeEventFrame(ev);
    return true;
  }
  c = nc->conn;
  nc->rUnlock();
  if (!c) {
    freeEventFrame(ev);
    return true;
  }

  Message* raw = ev->msg;
  // Ownership of the raw frame moves to callFinishReadRPC, which also disposes of it on failure.
  // Clearing the event's pointer keeps the frame from being freed a second time through the event.
  ev->msg = nullptr;
  const int64_t n =
      raw ? static_cast<int64_t>(rpcschema::kPreambleSize + raw->buf.size()) : int64_t{0};
  auto [m, err] = callFinishReadRPC(c.get(), &ev->resp, raw, n, ev->err);
  if (err) {
    if (auto v = log::V(2)) v.Infof("%v: finishReadRPC failed: %v", call->String(), err);
    // The error belongs to the connection, so it is closed with this status and the call keeps
    // waiting. The close then reports the error to the calls on the connection, this one included,
    // as a call-error event.
    nc->close(rpcstatus::Default(err, rpcstatus::kUnreachable));
    return true;
  }

  std::unique_lock<std::mutex> l(call->mu);
  // The frame is given back only once nothing reads its payload any more:
  // the decode and the call hooks below both do.
  struct frameOwner {
    Message* m;
    ~frameOwner() {
      if (m) msgfree(m);
    }
  } frame{m};

  call->RespLen += static_cast<int64_t>(m->pay.size());
  // Counted before any check of the response. Once this is above zero decideResend ends the call
  // on a later connection error, since part of an answer has arrived.
  call->wireInBytes += n;
  if (auto v = log::V(2)) {
    v.Infof("%v.handleResponse streaming=%t bidiStreaming=%t", call->String(), call->streaming,
            call->bidiStreaming);
  }

  if (ev->resp.has_response_extensions()) {
    auto ext = std::make_shared<status::MessageSet>();
    ext->Swap(ev->resp.mutable_response_extensions());
    ev->resp.clear_response_extensions();
    call->RespExt = std::move(ext);
  } else {
    call->RespExt = nullptr;
  }

  // Both protection checks come before the status, the payload and the privacy context are read,
  // so an unprotected answer cannot even set an application error. Encryption is tested first: a
  // call needing both gets the encryption message when the answer has neither.
  if (call->encrypted && !m->encrypted) {
    log::Errorf("missing encryption");
    call->setStatusLocked(rpcstatus::kClientError, "RPC response not encrypted");
    return false;
  }
  if (call->signed_ && !m->signed_) {
    log::Errorf("missing signature");
    call->setStatusLocked(rpcstatus::kClientError, "RPC response missing security signature");
    return false;
  }

  call->resp.CopyFrom(ev->resp);
  call->status = rpcschema::UnmarshalStatus(call->resp);
  call->serverStart = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      unixtime::FromFloatSeconds(call->resp.has_server_start() ? call->resp.server_start() : 0));
  call->serverElapsed = unixtime::DurationFromFloatSeconds(
      call->resp.has_server_elapsed() ? call->resp.server_elapsed() : 0.0);

  // An absent final_response reads as true.
  call->streaming = call->streaming && !call->resp.final_response();

  if (call->bidiStreaming && call->bidiStream) {
    ::rpc::StreamHeader sh = streamingResponse(call.get(), call->resp);
    // The stream owns the frame from here on.
    const bool recvDone = call->bidiStream->recvIncoming(&sh, frame.m);
    // Disarms the guard above; otherwise the frame now owned by the stream would be freed again on
    // return.
    frame.m = nullptr;
    call->resp.Clear();
    // A peer that closed its side first still grants for ours: the call
    // goes on until this side has closed too.
    if (recvDone && call->bidiStream->ended()) return false;
    return !IsErrorStatus(call->status);
  }

  if (auto v = log::V(2)) {
    v.Infof("%v.handleResponse set Error=%v streaming=%t", call->String(), Text(call->status),
            call->streaming);
  }

  const std::string_view pay(reinterpret_cast<const char*>(m->pay.data()), m->pay.size());
  hookEvent event = hookClientResponseReceived;
  bool decoded = true;
  if (IsErrorStatus(call->status)) {
    event = hookClientResponseReceived;
  } else if (call->streaming) {
    if (call->resp.has_seqno()) call->seqno = call->resp.seqno();
    event = hookMessageReceived;
    if (!call->inter) {
      call->setStatusLocked(rpcstatus::kClientError, "no stream message type for the response");
      decoded = false;
    } else {
      std::shared_ptr<google::protobuf::Message> msg(call->inter->New());
      if (platform::Error e = prototext::Unmarshal(pay, msg.get())) {
        call->setStatusLocked(rpcstatus::kClientError, e.message());
        decoded = false;
      } else if (call->streamQueue) {
        call->streamQueue->push(std::move(msg));
      }
    }
  } else if (call->reply) {
    // Merging keeps fields the payload does not carry: a reply holding index 41 that receives only
    // a text ends with both. The last message of a legacy stream also lands here, because
    // final_response has already turned streaming off.
    if (platform::Error e = prototext::Merge(pay, call->reply.get())) {
      call->setStatusLocked(rpcstatus::kClientError, e.message());
      decoded = false;
    }
  }

  if (decoded && call->resp.has_privacy_context()) {
    propagation::MergeFromResponse(call->parentCtx, std::make_shared<const wrapper::PrivacyContext>(
                                                        call->resp.privacy_context()));
  }

  // The hooks run under the call's lock, while call->resp and the frame are still intact; the
  // header is cleared just after and the frame freed on return.
  runHooksLocked(call.get(), event, &m->hd);
  call->resp.Clear();
  return !IsErrorStatus(call->status) && call->streaming;
}

}  // namespace

bool handleResponse(const CallRef& call, netAddrConn* nc, clientEventRef& ev) {
  // The frame handling is a function of its own so that the call's lock and the frame are released
  // before the pause below. A test holding the handler can then lock the call and inspect it.
  const bool wait = handleResponseFrame(call, nc, ev);
  responseHandlerPause(*call);
  return wait;
}

// ---- Failed attempts and resends.

void ClientConn::handleCallError(const CallRef& call, status::StatusPtr st) {
  rpc::netAddrConn* nc;
  status::StatusPtr now;
  {
    // Reading and clearing call->nc in one locked step settles who releases the attempt.
    // sendCancel does the same, so if both run, the one that finds a connection does the removal
    // and the put and the other returns.
    std::lock_guard<std::mutex> l(call->mu);
    if (st) {
      call->setStatusLocked(st->code, st->msg);
    } else {
      call->setStatusLocked(rpcstatus::kError, "");
    }
    now = call->status;
    nc = call->nc;
    call->nc = nullptr;
  }
  if (nc == nullptr) return;
  nc->removeCall(call);
  put(nc->addr, call.get());

  const int64_t code = now ? now->code : 0;
  // Only these two codes are taken as a sign that the connection itself is broken. Others, such as
  // CLIENT_ERROR from a hook, leave it open for the remaining calls.
  if (code != rpcstatus::kUnreachable && code != rpcstatus::kError) return;
  std::shared_ptr<rpc::netAddrConn> condemned;
  {
    std::lock_guard<std::mutex> l(mu);
    if (closing.load() != 0) return;
    auto it = infos.find(nc->addr);
    // The connection is closed only if it is still the current one for its address, so a late
    // error from an old connection does not bring down its replacement.
    if (it != infos.end() && it->second && it->second->nc.get() == nc) condemned = it->second->nc;
  }
  cv.notify_all();
  if (condemned) {
    // The captured shared pointer keeps the connection alive until the close is done, and the
    // failing call goes on to its resend decision without waiting for it.
    std::thread([condemned, now] { condemned->close(now); }).detach();
  }
}

std::pair<platform::Duration, bool> delayResend(const CallRef& call, int n) {
  // Resends 1 to 9 go out at once. At n = 10 the growth of 1.3 from 100 ms is already past the
  // cap, about 1.38 s against 1 s, so the wait is the cap less up to 0.4 of it: above 0.6 s and at
  // most 1 s.
  if (n < 10) return {platform::Duration::zero(), false};
  const platform::Duration delay =
      timeutil::backoff(std::chrono::milliseconds(100), std::chrono::seconds(1), n, 1.3, 0.4);
  traceResend(call, delay, n);
  return {delay, true};
}

// A backoff given by the server applies from the first resend on and is not limited to the one
// second of delayResend. 2.5 s gives a wait of 2 s and a negative value gives none.
std::pair<platform::Duration, bool> delayResendForConnectionFailureStatus(
    const CallRef& call, int n, const RPC_ConnectionFailureStatus& cfs) {
  // Without a backoff the server asks for nothing beyond the ordinary wait.
  if (!cfs.has_backoff()) return delayResend(call, n);
  // The server's value is unbounded and may be negative.
  const platform::Duration delay = rpcschema::FailureBackoff(cfs);
  traceResend(call, delay, n);
  return {delay, true};
}

// The default decision ends the call, and each early return uses it without touching the count.
// The caller keeps attempts across the whole call, since the delay depends on how many resends
// came before.
resendDecision decideResend(const CallRef& call, netAddrConn* nc, const status::StatusPtr& st,
                            int* attempts) {
  resendDecision d;
  bool failFast;
  int64_t wireIn;
  bool stream;
  {
    std::lock_guard<std::mutex> l(call->mu);
    failFast = call->failFast;
    wireIn = call->wireInBytes;
    stream = call->bidiStreaming;
  }
  // A stream's messages follow its opening request on the same connection:
  // an opening sent again elsewhere would start a stream without them.
  if (failFast || stream || wireIn > 0 || rpcstatus::IsPersistentError(status::Err(st))) return d;
  if (call->client == nullptr || call->client->closing.load() != 0) return d;

  ++*attempts;
  std::shared_ptr<RPC_ConnectionFailureStatus> cfs;
  if (nc != nullptr && rpc_opt_in_client_connection_failure_status->load()) {
    // The shared pointer is copied under the connection's lock, so the status can be read after
    // the lock is released even if the connection replaces it.
    std::shared_lock<std::shared_mutex> l(nc->mu);
    if (nc->isConnectionFailureStatus) cfs = nc->connectionFailureStatus;
  }
  std::pair<platform::Duration, bool> delay;
  if (cfs) {
    if (auto v = log::V(2)) {
      v.Infof("Connection Failure Status received, backoff %v",
              cfs->has_backoff() ? prototext::TextString(cfs->backoff()) : std::string("<nil>"));
    }
    delay = delayResendForConnectionFailureStatus(call, *attempts, *cfs);
  } else {
    delay = delayResend(call, *attempts);
  }
  d.end = false;
  d.delay = delay.second ? delay.first : platform::Duration::zero();
  return d;
}

// ---- Stream messages.

namespace {

platform::Error sendStreamMessage(Call* c, const ::rpc::StreamHeader& hdr,
                                  std::optional<std::string_view> payload) {
  std::shared_ptr<rpc::netAddrConn> nc;
  ::RPC_Request req;
  Message* m;
  platform::ContextPtr ctx;
  const platform::Event* stop;
  std::shared_ptr<rpc::eventQueue<clientEventRef>> events;
  status::StatusPtr gone;
  {
    // All that the write needs is collected under the call's lock, and the write runs without it.
    // Responses, which need the same lock, can therefore still be handled while a stream message
    // waits to go out.
    std::lock_guard<std::mutex> l(c->mu);
    // Once the call has left its connection the hold may be stale, and
    // what made it leave is the stream's end too.
    if (c->nc != nullptr && c->ncHold.get() == c->nc) {
      nc = c->ncHold;
    } else {
      // The reason is picked from the most specific down: the cancel status, then an error the
      // call ended with, then a general UNREACHABLE.
      gone = c->cancelStatus.Load();
      if (!gone && IsErrorStatus(c->status)) gone = c->status;
      if (!gone) gone = RPCStatus(rpcstatus::kUnreachable, "stream's call has ended");
    }
    req.set_type(::RPC_Request::STREAM_MESSAGE);
    req.set_id(c->id);
    *req.mutable_stream_header() = hdr;
    m = c->newMessage();
    ctx = c->parentCtx ? c->parentCtx : platform::Background();
    stop = c->deadlineDone.get();
    events = c->eventQueue;
  }
  struct freer {
    Message* m;
    ~freer() { msgfree(m); }
  } f{m};
  if (!nc) return status::Err(gone);
  std::shared_ptr<rpc::conn> conn;
  if (auto st = nc->rLock()) return status::Err(st);
  conn = nc->conn;
  nc->rUnlock();
  std::optional<std::span<const uint8_t>> bytes;
  // An absent payload stays distinct from an empty one: the first passes no bytes value, the
  // second a span of length zero.
  if (payload) {
    bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload->data()),
                                     payload->size());
  }
  writeRPCResp w = writeRPC(conn.get(), ctx, m, &req, nullptr, bytes, nullptr, c->sd, false, false,
                            stop, nullptr);
  if (w.st) return status::Err(w.st);
  if (w.timeout) {
    // The write gave up for the caller's end or for the call's deadline.
    if (platform::Error err = ctx->Err()) return status::Err(contextErrorStatus(err));
    return status::Err(RPCStatus(rpcstatus::kDeadlineExceeded, ""));
  }
  {
    std::lock_guard<std::mutex> l(c->mu);
    c->wireOutBytes += w.n;
  }
  // The response handler keeps a stream's call waiting when the peer has closed but this side has
  // not. No further frame may come after this side closes, so the event wakes the call's loop to
  // look again.
  if ((hdr.end_of_data() || hdr.end_of_stream()) && events) {
    auto ev = std::make_shared<clientEvent>();
    ev->kind = kEventStreamDone;
    events->push(std::move(ev));
  }
  return platform::Error();
}

}  // namespace

namespace internal {
void InstallClientStreamSend() { SetClientStreamSend(sendStreamMessage); }
}  // namespace internal

// ---- Cancel and security upgrade.

void ClientConn::sendCancel(const CallRef& call, Message* m, std::shared_ptr<::RPC_Request> hdr) {
  if (auto v = log::V(2)) v.Infof("%v: sendCancel(%s)", String(), call->String());
  rpc::netAddrConn* nc;
  {
    std::lock_guard<std::mutex> l(call->mu);
    nc = call->nc;
    call->nc = nullptr;
  }
  // A repeated cancel, or one after handleCallError, ends here. The message is this function's to
  // free on each path, sent or not.
  if (nc == nullptr) {
    if (m) msgfree(m);
    return;
  }
  // The frame goes out only if the call was still in the active table and the connection is open.
  // The backend is put back below in either case, because the pick has to be returned even when
  // nothing was written.
  if (nc->removeCall(call) && nc->lock()) {
    std::shared_ptr<rpc::conn> c = nc->conn;
    nc->unlock();
    if (c && m && hdr) {
      // Queued, never waited for, and on a context the call's end cannot
      // stop.
      platform::ContextPtr ctx =
          detach::IgnoreCancel(call->parentCtx ? call->parentCtx : platform::Background());
      (void)writeRPC(c.get(), ctx, m, hdr.get(), nullptr, std::nullopt, call->md, call->sd, false,
                     true, nullptr, nullptr);
    }
  }
  if (m) msgfree(m);
  put(nc->addr, call.get());
}

// Returns the level the server asked for and whether this call raised the descriptor to it. A
// descriptor already at PRIVACY_AND_INTEGRITY with INTEGRITY asked gives INTEGRITY and false, and
// keeps its higher level.
std::pair<secState, bool> upgradeSecurity(Call* call) {
  if (call == nullptr) return {secState::NONE, false};
  status::StatusPtr st;
  {
    std::lock_guard<std::mutex> l(call->mu);
    st = call->status;
  }
  if (!st || !st->message_set ||
      !st->message_set->HasExtension(::rpc::NeedsBetterSecurityLevel::message_set_extension)) {
    return {secState::NONE, false};
  }
  const auto& need =
      st->message_set->GetExtension(::rpc::NeedsBetterSecurityLevel::message_set_extension);
  secState to = secState::NONE;
  switch (need.needed_security_level()) {
    case ::rpc::NeedsBetterSecurityLevel::INTEGRITY: to = secState::INTEGRITY; break;
    case ::rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY:
      to = secState::PRIVACY_AND_INTEGRITY;
      break;
    case ::rpc::NeedsBetterSecurityLevel::STRONG_PRIVACY_AND_INTEGRITY:
      to = secState::STRONG_PRIVACY_AND_INTEGRITY;
      break;
    default: break;
  }
  // Descriptors are shared read-only except for this one atomic state.
  rpcDesc* d = call->md ? static_cast<rpcDesc*>(const_cast<MethodDesc*>(call->md))
                        : static_cast<rpcDesc*>(const_cast<StreamDesc*>(call->sd));
  if (d == nullptr) return {secState::NONE, false};
  return {to, d->upgradeSecState(to)};
}

}  // namespace zb::rpc
