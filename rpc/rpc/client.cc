// The life of a client call on the caller's thread: InternalCall makes the
// record, invokeStream prepares it (options, descriptor checks, deadline,
// request header, before-call hooks), starts it, and runs its event loop
// until a response, an error or a cancel ends it; finishUsing does the
// final accounting. The send path (send.cc) puts each attempt on a backend
// connection and handles what comes back.
#include <chrono>
#include <mutex>
#include <thread>

#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "observe/requestz/requestz.h"
#include "platform/chan.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/prototext/codec.h"
#include "platform/safehtml.h"
#include "platform/timer.h"
#include "privacy/propagation/propagation.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/client_internal.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/server.h"
#include "rpc/rpc/stream.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"
#include "veltrum/veltrum/veltrum.h"

namespace zb::rpc {

namespace {

using PbMessage = google::protobuf::Message;

struct beforeHookList {
  std::mutex mu;
  std::vector<beforeCallHook> hooks;
};

// The list is allocated once and not destroyed, so a call that runs while the process is exiting
// can still lock it and read it.
beforeHookList& BeforeHooks() {
  static auto* l = new beforeHookList;
  return *l;
}

// Copies the list under its mutex so that the hooks run without it. A hook may therefore register
// another hook without deadlocking; the new one takes effect from the next snapshot.
std::vector<beforeCallHook> beforeHooksSnapshot() {
  auto& l = BeforeHooks();
  std::lock_guard<std::mutex> g(l.mu);
  return l.hooks;
}

const platform::HtmlTemplate* g_linkTemplate = nullptr;

status::StatusPtr rpcStatus(int64_t code, std::string msg) {
  return std::make_shared<status::Status>(rpcstatus::RPCSpace(), code, std::move(msg));
}

// A null status reads as code 0, the same as success, so log lines can pass whatever they have.
std::string codeText(const status::StatusPtr& st) {
  return rpcstatus::CodeString(static_cast<rpcstatus::Code>(st ? st->code : 0));
}

// The entry a traced caller's inbound trace gets for this call.
struct callLink {
  std::string Title;
  uint64_t ID = 0;
};

class callLinkValue : public requestz::EventValue {
 public:
  explicit callLinkValue(callLink l) : link_(std::move(l)) {}
  std::string String() const override { return link_.Title; }
  // Rendering does not fail towards the caller: with no prepared template, or with a template
  // error, the problem is logged and a fixed text stands in for the link.
  std::optional<platform::SafeHtml> HTML() const override {
    platform::SafeHtml out;
    platform::Error err = g_linkTemplate ? g_linkTemplate->ExecuteHtml(&out, "link", link_)
                                         : platform::NewError("template \"link\" not prepared");
    if (err) {
      log::Errorf("error rendering callLink HTML: %v", err);
      return platform::SafeHtml::FromText("error in rpc.callLink.HTML");
    }
    return out;
  }

 private:
  callLink link_;
};

// The trace fields every request header of the call carries: the request
// itself and its cancel.
void fillTraceFields(const Call& c, ::RPC_Request* req) {
  const trace::Span& s = *c.span;
  if (trace::Mask m = s.Mask.load(std::memory_order_relaxed); m != 0) req->set_trace_mask(m);
  req->set_global_id(s.TraceID);
  auto* ti = req->mutable_traced_info();
  ti->set_parent_span_id(s.ParentID);
  ti->set_initiator_id(s.InitiatorID);
  // The wire carries the inverse: a probability of 0.01 is sent as 100. The test keeps a zero
  // probability from becoming a division by zero, and the field then stays unset.
  if (s.SamplingProbability > 0) ti->set_inverse_sampling_probability(1 / s.SamplingProbability);
  if (c.veltrum) {
    if (auto wire = c.veltrum->Proto()) *req->mutable_veltrum_context() = *wire;
  }
}

bool isLegacyStreaming(const MethodDesc* md) {
  return md != nullptr && (md->OptionalFields & kMethodStreamType) != 0;
}

// The method descriptor wins over the stream descriptor. The result is null if the call has
// neither, a case startUsing stops with a fatal error before it gets here.
const rpcDesc* descView(const Call& c) {
  if (c.md) return c.md;
  return c.sd;
}

void pushEvent(const CallRef& call, clientEventRef ev) {
  // The queue is created in startUsing; for a call that did not get that far, the event is
  // dropped.
  if (call->eventQueue) call->eventQueue->push(std::move(ev));
}

// A status of a send attempt becomes a call error of the call's current
// connection, which the event loop handles like any other.
void pushSendStatus(const CallRef& call, status::StatusPtr st) {
  auto ev = std::make_shared<clientEvent>();
  ev->kind = kEventCallError;
  ev->status = std::move(st);
  {
    std::lock_guard<std::mutex> l(call->mu);
    // Stamping the current connection, which may be null, is what lets the event through the
    // loop's fromOther check. If the call moves to another connection before the event is popped,
    // the two differ and the stale error is ignored.
    ev->nc = call->nc;
  }
  pushEvent(call, std::move(ev));
}

// Ties the call to its parent context: a parent that is already done cancels the call at once,
// otherwise a callback does so later. It must run after startUsing, because the cancel travels
// through the event queue made there.
void watchParentDone(const CallRef& call) {
  const platform::ContextPtr& parent = call->parentCtx;
  if (!parent) return;
  if (platform::Error err = parent->Err()) {
    internal::cancelRequest(call, contextErrorStatus(err));
    return;
  }
  // The callback lives in the parent: it holds neither the parent nor the
  // call, so that neither keeps the other alive.
  std::weak_ptr<Call> weak = call;
  // If the call is already gone when the parent ends, the lock on the weak pointer yields null and
  // the callback does nothing.
  platform::CallbackHandle h = parent->OnDone([weak] {
    if (CallRef c = weak.lock())
      internal::cancelRequest(c, contextErrorStatus(c->parentCtx->Err()));
  });
  // Removed when the call's own context has finished.
  call->parentCtxCancel = [h]() mutable { h.Remove(); };
}

// Starts the span and takes the call's identity from it: the span ID becomes the call ID, the
// request ID and the key in the channel's active map. initReq must have installed the request
// before this, since it is filled in here.
void startRPC(ClientConn* cc, const CallRef& call) {
  {
    std::lock_guard<std::mutex> l(call->mu);
    call->span->Start(call->parentSpan.get(), trace::kClient,
                      "Sent." + call->service + "." + call->methodName);
    // Tells finishUsing that there is a span to finish and that the client-end hooks are due. A
    // call that failed earlier leaves it false and skips both.
    call->spanStarted = true;
    call->id = call->span->ID;
    call->req->set_id(call->id);
    fillTraceFields(*call, call->req.get());
    if (call->schedulingHash != 0) call->req->set_scheduling_hash(call->schedulingHash);
    runHooksLocked(call.get(), hookClientStart, nullptr);
    // Stored last, with release order, so a thread that reads 1 with acquire order also sees the
    // ID and the request fields written above.
    call->atomicStarted.store(1, std::memory_order_release);
  }
  // The call's mutex has been released by now, so this function does not hold the two locks
  // together.
  std::lock_guard<std::mutex> l(cc->mu);
  cc->active[call->id] = call;
}

// Detaches the call from the channel. The connection is taken and cleared in one step under the
// mutex, so an event that still names it no longer matches the call's. A call that has a
// connection gives it back through put; one that has none, such as a call cancelled while waiting
// for a backend, is passed to forget.
void stopRPC(ClientConn* cc, const CallRef& call) {
  netAddrConn* nc;
  {
    std::lock_guard<std::mutex> l(call->mu);
    nc = call->nc;
    call->nc = nullptr;
  }
  if (nc) {
    nc->removeCall(call);
    cc->put(nc->addr, call.get(), &call);
  } else {
    cc->forget(call);
  }
}

// Sends a cancel with a fresh header that repeats the call's ID and trace fields, then records the
// reason as the call's status. A null reason becomes kCancelled with an empty message.
void processCancel(ClientConn* cc, const CallRef& call, const status::StatusPtr& st) {
  if (auto v = log::V(2)) v.Infof("%v: processCancelRequest(%s)", call->String(), codeText(st));
  Message* m;
  auto hdr = std::make_shared<::RPC_Request>();
  {
    std::lock_guard<std::mutex> l(call->mu);
    m = call->newMessage();
    hdr->set_type(::RPC_Request::CANCEL_REQUEST);
    hdr->set_id(call->id);
    fillTraceFields(*call, hdr.get());
  }
  cc->sendCancel(call, m, std::move(hdr));
  call->setStatus(st ? st->code : rpcstatus::kCancelled, st ? st->msg : std::string());
}

// Runs the call's events until one ends it.
void eventLoop(ClientConn* cc, const CallRef& call, const Params& params) {
  // Lives across the whole loop and is passed to decideResend by pointer, so the count covers
  // every attempt of the call and not just the latest one.
  int attempts = 0;
  platform::TimerHandle resendTimer;
  auto resend = [&] {
    // A failed send is queued as an event instead of being handled here. Immediate resends
    // therefore go round the loop and do not recurse.
    if (status::StatusPtr st = cc->sendRPC(call, params)) pushSendStatus(call, std::move(st));
  };
  // After a resend, the previous connection may still deliver a response or an error for this
  // call. Such an event names a connection other than the current one, and the loop drops it.
  auto fromOther = [&](const clientEventRef& ev) {
    netAddrConn* cur;
    {
      std::lock_guard<std::mutex> l(call->mu);
      cur = call->nc;
    }
    if (ev->nc == cur) return false;
    if (auto v = log::V(2)) {
      v.Infof("%s: unexpected response from %s (want %s)", call->String(), String(ev->nc),
              String(cur));
    }
    return true;
  };
  for (;;) {
    clientEventRef ev = call->eventQueue->pop();
    if (!ev) continue;
    switch (ev->kind) {
      case kEventResponse:
        if (fromOther(ev)) {
          // A dropped response still owns its frame, so the frame is released here and the pointer
          // cleared.
          freeEventFrame(ev);
          ev->msg = nullptr;
          continue;
        }
        // True means the call goes on and the loop waits for the next event; false leaves the
        // switch and, through the break after it, the loop.
        if (handleResponse(call, ev->nc, ev)) continue;
        break;
      case kEventCallError: {
        if (fromOther(ev)) continue;
        cc->handleCallError(call, ev->status);
        resendDecision d = decideResend(call, ev->nc, ev->status, &attempts);
        // This break leaves only the switch; the one after the switch then ends the loop. The
        // paths that keep the call running use continue instead.
        if (d.end) break;
        if (d.delay > platform::Duration(0)) {
          if (!resendTimer) {
            // Only the queue: a call whose last reference went with the
            // timer's would be torn down on the timer thread.
            std::weak_ptr<rpc::eventQueue<clientEventRef>> weak = call->eventQueue;
            // The timer only queues an event, so the resend itself happens on the loop's thread,
            // in order with responses and cancels. If the loop has ended and the queue is gone,
            // the weak pointer is empty and nothing is pushed.
            resendTimer = platform::AfterFunc(d.delay, [weak] {
              if (auto q = weak.lock()) {
                auto r = std::make_shared<clientEvent>();
                r->kind = kEventResend;
                q->push(std::move(r));
              }
            });
          } else {
            // One timer serves all delayed resends of the call: the first delay creates it and
            // later ones rearm it.
            resendTimer.Reset(d.delay);
          }
        } else {
          resend();
        }
        continue;
      }
      case kEventResend: resend(); continue;
      case kEventCancel: processCancel(cc, call, ev->status); break;
      case kEventStreamDone:
        // The event alone does not end the call; the loop stops only if the stream itself reports
        // that it has ended.
        if (call->bidiStream && call->bidiStream->ended()) break;
        continue;
      default:
        log::Errorf("unexpected control message type %d", ev->kind);
        freeEventFrame(ev);
        ev->msg = nullptr;
        continue;
    }
    break;
  }
  if (resendTimer) resendTimer.Stop();
}

// Hands the responses of a legacy stream to the caller's channel, one at a
// time, until the end marker, the parent's end or the call's deadline.
status::StatusPtr streamSender(
    const std::shared_ptr<StreamChan>& out,
    const std::shared_ptr<protoMessageQueue<std::shared_ptr<PbMessage>>>& q,
    const platform::ContextPtr& parent, const std::shared_ptr<platform::Event>& deadlineDone) {
  for (;;) {
    std::shared_ptr<PbMessage> m = q->pop();
    // A null message is the end marker that senderWait pushes once the event loop is over. The
    // null status returned for it means that the stream ended normally.
    if (!m) return nullptr;
    status::StatusPtr st;
    // Handing over a message can block for as long as the caller does not receive. The other two
    // cases release the thread when the parent ends or the deadline timer fires; they set a
    // status, which ends the loop and leaves later messages in the queue.
    platform::Select sel;
    sel.Send(out, std::move(m));
    sel.Done(parent, [&] { st = internal::streamSenderStatus(parent->Err()); });
    if (deadlineDone) {
      sel.Notified(*deadlineDone, [&] { st = rpcStatus(rpcstatus::kDeadlineExceeded, ""); });
    }
    sel.Run();
    if (st) return st;
  }
}

// Closes the call's accounting in a fixed order: trace link, security upgrade, timer, then span,
// context and results under the mutex, and last the options and after-hooks without it. Null
// params skip the after-hooks.
void finishUsing(const CallRef& call, const std::vector<CallOptionRef>& opts,
                 const Params* params) {
  if (auto v = log::V(2)) v.Infof("%v: finishUsing()", call->String());
  if (call->parentSpan) {
    trace::Mask m = call->parentSpan->Mask.load(std::memory_order_relaxed);
    // Only a parent span that is sampled or speculative gets the link, since building it is useful
    // only where a trace is kept.
    if ((m & (trace::kSampled | trace::kSpeculative)) != 0 && call->parentCtx) {
      auto [in, found] = Inbound(call->parentCtx);
      if (found && in) {
        in->LazyLog(internal::newCallLink(call->methodName, call->id), false);
      }
    }
  }
  status::StatusPtr st;
  {
    std::lock_guard<std::mutex> l(call->mu);
    st = call->status;
  }
  // The space is compared as well as the code, because the same number in another error space
  // means something else.
  if (st && st->code == rpcstatus::kInsufficientSecurity &&
      status::SpaceName(st.get()) == rpcstatus::RPCSpace()->Name()) {
    auto [to, raised] = upgradeSecurity(call.get());
    if (raised) {
      log::Errorf(
          "Upgraded the security level of /%s.%s to %s (%d) in response to error %v.  Please "
          "rebuild this program with the latest protos.",
          call->service, call->methodName, String(to), static_cast<int>(to),
          status::String(st.get()));
    }
  }
  // Stop returning false means the callback has started or finished, and only then is there
  // something to wait for. A call without its own timer skips this.
  if (call->deadlineTimer && !call->deadlineTimer.Stop() && call->deadlineCancelled) {
    // The timer has fired: its cancel, which reaches the channel, must be
    // through before the call ends. It never waits for anything.
    call->deadlineCancelled->Wait();
  }
  // The results are copied out before clear() empties the call, so that the after-hooks can still
  // see reply, extensions and status.
  AfterCallData data;
  {
    std::lock_guard<std::mutex> l(call->mu);
    call->elapsed = std::chrono::duration_cast<platform::Duration>(
        std::chrono::system_clock::now() - call->Start);
    if (call->spanStarted) {
      runHooksLocked(call.get(), hookClientEnd, nullptr);
      call->span->Finish();
    }
    call->reportFeatureUsage();
    if (call->ctx) call->ctx->finish(call->status);
    data.CallInfo = call->callInfo();
    data.Reply = call->reply.get();
    data.RespExt = call->RespExt;
    data.Status = call->status;
    call->clear();
  }
  if (call->parentCtxCancel) {
    // The function is moved out and the member cleared before it runs, so the removal happens
    // once. It comes after the call's context has finished.
    std::function<void()> remove = std::move(call->parentCtxCancel);
    call->parentCtxCancel = nullptr;
    remove();
  }
  for (const CallOptionRef& o : opts) {
    if (o) o->after(call.get());
  }
  if (params) {
    // After-hooks run in reverse order of their before-hooks, like nested scopes: if A and then B
    // ran before the call, B and then A run after it.
    for (auto it = call->ach.rbegin(); it != call->ach.rend(); ++it) {
      if (*it) (*it)(*params, data);
    }
  }
}

// Runs the whole call; the final error goes to *errp.
void invokeStream(Client* client, const CallRef& call, const ClientCallDesc& d,
                  platform::Error* errp) {
  call->setMethod(d.MethodName);
  const bool streamGiven = d.Stream != nullptr;

  const MethodDesc* md = d.MethodDesc;
  // Without a descriptor from the caller, the method is looked up by name, first in the service
  // descriptor given with the call and otherwise in the registry. The call keeps a pointer into
  // that descriptor's method list, so the descriptor must outlive the call.
  if (md == nullptr) {
    const ServiceDesc* svc = call->svcd ? call->svcd : LookupServiceDesc(call->service);
    if (svc) {
      for (const MethodDesc& m : svc->Methods) {
        if (m.MethodName == call->methodName) {
          md = &m;
          break;
        }
      }
    }
  }
  if (md == nullptr) {
    *errp = call->setStatus(rpcstatus::kClientError, "unknown method " + d.MethodName);
    return;
  }
  call->md = md;
  auto [timeout, startErr] =
      internal::startUsing(call, d.Request, streamGiven, d.Reply, d.CallOptions);

  Params params;
  params.CallID = call->id;
  params.ProtoPackage = md->PackageName;
  if (params.ProtoPackage.empty() && call->sd) params.ProtoPackage = call->sd->PackageName;
  params.Service = call->service;
  params.Method = call->methodName;
  params.DialAddr = client->Conn->addr;
  params.BidiStreaming = call->bidiStreaming;
  params.Context = call->parentCtx;

  // The hooks run even if startUsing failed; they find its error in CurrentError. That is why
  // startErr is checked only afterwards.
  platform::Error hookErr = internal::runBeforeCallHooks(call, params);
  // Built right after the hooks ran, so every return below goes through finishUsing and the
  // after-hooks match the before-hooks. The returns above it do no such accounting.
  struct finisher {
    ~finisher() { finishUsing(call, opts, &params); }
    const CallRef& call;
    const std::vector<CallOptionRef>& opts;
    const Params& params;
  } finish{call, d.CallOptions, params};

  if (hookErr) {
    *errp = hookErr;
    return;
  }
  if (startErr) {
    *errp = startErr;
    return;
  }
  if (platform::Error err = internal::initReq(call, timeout)) {
    *errp = err;
    return;
  }

  auto [pc, pst] = propagation::GetForRequest(call->parentCtx);
  // The privacy context is optional: a failed or empty lookup leaves the field unset and the call
  // goes on.
  if (pst.code == 0 && pc) *call->req->mutable_privacy_context() = *pc;

  ClientConn* cc = client->Conn;
  watchParentDone(call);
  startRPC(cc, call);

  std::thread sender;
  std::shared_ptr<platform::Chan<status::StatusPtr>> senderResult;
  if (call->streaming && streamGiven) {
    // Room for one result lets the sender thread deposit its status and exit even though nobody
    // receives until the event loop is over.
    senderResult = platform::make_chan<status::StatusPtr>(1);
    sender = std::thread([out = d.Stream, q = call->streamQueue, parent = call->parentCtx,
                          dd = call->deadlineDone,
                          senderResult] { senderResult->Send(streamSender(out, q, parent, dd)); });
  }
  // Declared after the finisher and so destroyed before it: the sender thread is joined before
  // finishUsing clears the call. It also runs after the return value in *errp is set, so it can
  // tell whether the call already failed.
  struct senderWait {
    ~senderWait() {
      if (!sender.joinable()) return;
      q->push(nullptr);
      std::optional<status::StatusPtr> st = result->Recv();
      sender.join();
      // The sender's failure counts only if the call itself succeeded; an earlier error is kept.
      if (st && *st && !*errp) *errp = call->setStatus((*st)->code, (*st)->msg);
    }
    std::thread& sender;
    std::shared_ptr<protoMessageQueue<std::shared_ptr<PbMessage>>> q;
    std::shared_ptr<platform::Chan<status::StatusPtr>> result;
    const CallRef& call;
    platform::Error* errp;
  } waitSender{sender, call->streamQueue, senderResult, call, errp};

  if (status::StatusPtr st = cc->sendRPC(call, params)) pushSendStatus(call, std::move(st));
  eventLoop(cc, call, params);
  stopRPC(cc, call);
  *errp = call->Err();
}

// The end of a stream's call, on the call's own thread: whatever ended the
// call ends the stream too, and what the stream still has to send goes out
// before the call leaves its connection.
void endStreamCall(ClientConn* cc, const CallRef& call, const streamRef& s) {
  status::StatusPtr st;
  {
    std::lock_guard<std::mutex> l(call->mu);
    st = call->status;
  }
  // If the call ended first, the stream is aborted with the call's status. A call that ended
  // without an error still has to abort an open stream with something, hence the general kError
  // status.
  if (!s->ended()) {
    if (!st || st->code == 0) st = rpcStatus(rpcstatus::kError, "stream's call ended");
    s->Abort(status::Err(st));
  }
  s->waitSenderDone();
  stopRPC(cc, call);
  status::StatusPtr aborted;
  {
    std::lock_guard<std::mutex> l(s->mu);
    aborted = s->abortStatus;
  }
  // The stream's and the call's mutexes are taken one after the other, not nested. A reason the
  // stream was aborted for becomes the call's status only if the call has no error of its own.
  std::lock_guard<std::mutex> l(call->mu);
  if (aborted && (!call->status || call->status->code == 0)) call->status = aborted;
}

}  // namespace

void RegisterBeforeCallHook(beforeCallHook h) {
  auto& l = BeforeHooks();
  std::lock_guard<std::mutex> g(l.mu);
  l.hooks.push_back(std::move(h));
}

void Client::ClientInit(ClientConn* cc, const ServiceDesc* desc) {
  if (cc == nullptr) platform::Fatal("rpc: Client initialized with nil connection");
  Conn = cc;
  sd = desc;
  if (desc) serviceName = desc->ServiceName;
  monitoringName = serviceName;
}

// Swaps the service part of the monitoring name and keeps what follows it: with service "Foo" and
// monitoring name "Foo_x", setting "Bar" gives "Bar_x". A monitoring name that does not begin with
// the old service name is appended whole.
void Client::SetServiceName(const std::string& name) {
  std::string rest = monitoringName;
  if (rest.compare(0, serviceName.size(), serviceName) == 0) rest.erase(0, serviceName.size());
  serviceName = name;
  monitoringName = name + rest;
}

// Builds on the service name and not on the current monitoring name, so a second suffix replaces
// the first.
void Client::SetServiceNameSuffix(const std::string& suffix) {
  monitoringName = serviceName + "_" + suffix;
}

std::pair<CallRef, platform::Error> Client::InternalCall(const platform::ContextPtr& ctx,
                                                         const ClientCallDesc& d) {
  if (!callHook && Conn == nullptr) {
    platform::Fatal("rpc: Call.InternalCall with uninitialized Client");
  }
  // A hook replaces the whole call, and no connection is needed then. The method is passed on
  // under this client's service name: with service "Foo", a method whose own name is Get becomes
  // "/Foo.Get".
  if (callHook) {
    ClientCallDesc hd = d;
    if (!serviceName.empty()) {
      hd.MethodName = "/" + serviceName + "." + ParseMethod(d.MethodName).second;
    }
    return callHook(ctx, hd);
  }
  auto call = std::make_shared<Call>();
  call->client = Conn;
  call->service = serviceName;
  call->monitoringName = monitoringName;
  call->svcd = d.ServiceDesc;
  call->ClientInit(this, ctx ? ctx : platform::Background());
  platform::Error own;
  // The error goes to the caller's variable if one was given, so it is set there before the stream
  // is closed below and a reader that sees the close can read it.
  platform::Error* errp = d.Errp ? d.Errp : &own;
  invokeStream(this, call, d, errp);
  // By now invokeStream has joined the sender thread, so nothing can send on the channel after it
  // is closed.
  if (d.Stream) d.Stream->Close();
  return {call, *errp};
}

// Opens a bidirectional stream: setup and the first send run on the caller's thread, while the
// event loop and the final accounting run on a thread of their own. Setup errors are returned;
// once the call has started, a failed send reaches the caller through the stream.
std::pair<std::shared_ptr<Stream>, platform::Error> Client::NewStream(
    const platform::ContextPtr& ctx, const std::string& method, const StreamDesc* sd,
    const std::vector<CallOptionRef>& opts) {
  if (streamHook) {
    std::string name = method;
    if (!serviceName.empty()) name = "/" + serviceName + "." + ParseMethod(method).second;
    return {streamHook(ctx, name, sd, opts), platform::Error()};
  }
  if (Conn == nullptr) platform::Fatal("rpc: Client.NewStream with uninitialized Client");
  auto call = std::make_shared<Call>();
  call->client = Conn;
  call->service = serviceName;
  call->monitoringName = monitoringName;
  call->svcd = this->sd;
  call->ClientInit(this, ctx ? ctx : platform::Background());
  call->setMethod(method);
  if (sd == nullptr) {
    const ServiceDesc* svc = call->svcd ? call->svcd : LookupServiceDesc(call->service);
    if (svc) {
      for (const StreamDesc& d : svc->Streams) {
        if (d.StreamName == call->methodName) {
          sd = &d;
          break;
        }
      }
    }
  }
  if (sd == nullptr) {
    return {nullptr, call->setStatus(rpcstatus::kClientError, "unknown stream " + method)};
  }
  call->sd = sd;
  auto [timeout, startErr] = internal::startUsing(call, nullptr, false, nullptr, opts);
  if (startErr) return {nullptr, startErr};
  streamRef s = newClientStream(call.get(), sd);

  Params params;
  params.CallID = call->id;
  params.ProtoPackage = sd->PackageName;
  params.Service = call->service;
  params.Method = call->methodName;
  params.DialAddr = Conn->addr;
  params.BidiStreaming = true;
  params.Context = call->parentCtx;

  platform::Error err = internal::runBeforeCallHooks(call, params);
  if (!err) err = internal::initReq(call, timeout);
  if (err) {
    // No event loop exists yet, so the stream is ended here, and its sender must be done before
    // finishUsing clears the call.
    s->Abort(err);
    s->waitSenderDone();
    finishUsing(call, opts, &params);
    return {nullptr, err};
  }
  {
    std::lock_guard<std::mutex> l(call->mu);
    call->req->set_type(::RPC_Request::REQUEST);
    *call->req->mutable_stream_header() = s->openingHeader();
  }
  auto [pc, pst] = propagation::GetForRequest(call->parentCtx);
  if (pst.code == 0 && pc) *call->req->mutable_privacy_context() = *pc;

  ClientConn* cc = Conn;
  watchParentDone(call);
  startRPC(cc, call);
  if (status::StatusPtr st = cc->sendRPC(call, params)) pushSendStatus(call, std::move(st));
  // The loop outlives this function, and a caller may drop the channel as
  // soon as the stream has ended: the thread keeps a channel that is shared
  // alive until the call has finished with it.
  std::thread([cc, ccHold = cc->weak_from_this().lock(), call, s, params, opts] {
    eventLoop(cc, call, params);
    endStreamCall(cc, call, s);
    finishUsing(call, opts, &params);
  }).detach();
  // The stream refers to its call: whoever holds the stream holds both.
  auto owner = std::make_shared<std::pair<CallRef, streamRef>>(call, s);
  // The returned pointer addresses the stream but owns the pair, so the call, which the stream was
  // given only as a raw pointer, lives as long as the caller's stream.
  return {std::shared_ptr<Stream>(owner, s.get()), platform::Error()};
}

namespace internal {

platform::Error initOptions(const CallRef& call, const std::vector<CallOptionRef>& opts) {
  // A call object serves one call only. The atomic counter catches a second use before any option
  // has touched the fields, and the process stops.
  if (call->atomicUseCount.fetch_add(1) + 1 > 1) {
    log::Fatalf("rpc: do not reuse rpc.Calls; use a new Call each time: %+v", call->String());
  }
  auto fail = [&](const platform::Error& err) {
    return call->setStatus(rpcstatus::kClientError, err.message());
  };
  // Channel defaults run before the options of this call, so where both write the same field the
  // call's own option wins.
  if (call->client) {
    for (const CallOptionRef& o : call->client->defaultCallOpts) {
      if (!o) continue;
      if (platform::Error err = o->before(call.get())) return fail(err);
    }
  }
  for (const CallOptionRef& o : opts) {
    if (!o) continue;
    if (platform::Error err = o->before(call.get())) return fail(err);
  }
  // Runs after the options so that it gets the extensions as they left them.
  if (call->authority) {
    if (platform::Error err =
            call->authority(call->parentCtx, call->ReqExt.get(), call->EncryptedReqExt.get())) {
      return fail(err);
    }
  }
  if (platform::Error err = copyContextValuesIntoCall(call->parentCtx, call.get())) {
    return fail(err);
  }
  return platform::Error();
}

// Fills the call from options, descriptor and parent context, and arms the deadline timer. It
// returns the timeout for the request header, where zero means none. All but the options step runs
// under the call's mutex, so failures there use setStatusLocked.
std::pair<platform::Duration, platform::Error> startUsing(const CallRef& call,
                                                          const PbMessage* request,
                                                          bool streamGiven, PbMessage* reply,
                                                          const std::vector<CallOptionRef>& opts) {
  using platform::Duration;
  if (auto v = log::V(2)) {
    v.Infof("%v: startUsing(/%s.%s)", call->String(), call->service, call->methodName);
  }
  if (platform::Error err = initOptions(call, opts)) return {Duration(0), err};

  std::unique_lock<std::mutex> l(call->mu);
  if (call->used) log::Fatalf("rpc: Call structure already in use: %+v", call->String());
  call->used = true;
  const std::string full = "/" + call->service + "." + call->methodName;
  const bool legacy = isLegacyStreaming(call->md);
  if (call->sd) {
    call->multipleResponses = true;
  } else if (call->md) {
    // The descriptor and the caller must agree: a legacy streaming method needs a channel for its
    // responses, and any other method must not be given one.
    if (legacy && !streamGiven) {
      return {Duration(0), call->setStatusLocked(rpcstatus::kClientError,
                                                 "method " + full + " requires streaming")};
    }
    if (legacy) call->multipleResponses = true;
    if (!legacy && streamGiven) {
      return {Duration(0),
              call->setStatusLocked(rpcstatus::kClientError, "method " + full + " cannot stream")};
    }
  } else {
    log::Fatalf("rpc: call.md and call.sd are both nil");
  }

  call->eventQueue = std::make_shared<rpc::eventQueue<clientEventRef>>();
  // The caller owns the request and the reply and keeps them past the call.
  call->reply = std::shared_ptr<PbMessage>(std::shared_ptr<PbMessage>(), reply);
  call->args = std::shared_ptr<const PbMessage>(std::shared_ptr<const PbMessage>(), request);
  call->Start = std::chrono::system_clock::now();
  // Deadlines are worked out on the steady clock, so a change of the wall clock does not move
  // them; Start is wall time and serves the elapsed time.
  const auto steadyStart = std::chrono::steady_clock::now();

  const rpcDesc* desc = descView(*call);
  // A choice made by an option overrides the descriptor's default, in either direction.
  if (call->userFailFast != kFailFastUnset) {
    call->failFast = call->userFailFast != kFailFastFalse;
  } else {
    call->failFast = desc->failFast() == kFailFastTrue;
  }

  const bool secure = call->client && !call->client->security.empty();
  if (call->forceEncrypt && !secure) {
    return {Duration(0), call->setStatusLocked(rpcstatus::kClientError,
                                               "cannot encrypt on insecure connection")};
  }
  const secState state = desc->secState();
  // A secure channel makes every call signed, but encryption takes a descriptor level of
  // PRIVACY_AND_INTEGRITY or more, or forceEncrypt. initReq relies on signed_ before it accepts
  // encrypted extensions.
  call->signed_ = state > secState::NONE || secure || call->forceEncrypt;
  call->encrypted = state >= secState::PRIVACY_AND_INTEGRITY || call->forceEncrypt;
  call->privacyBoosted = false;

  if (!call->parentSpan && call->parentCtx) {
    if (const auto* s = platform::ValueOf(call->parentCtx, &tracekey::TraceContextKey())) {
      call->parentSpan = *s;
    }
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (call->parentCtx) deadline = call->parentCtx->Deadline();
  if (call->parentCtx) {
    if (const auto* h = platform::ValueOf(call->parentCtx, &veltrum::ContextKey())) {
      call->veltrum = *h;
    }
  }
  if (legacy) {
    call->streaming = true;
    call->inter =
        std::shared_ptr<const PbMessage>(std::shared_ptr<const PbMessage>(), call->md->StreamType);
    call->streamQueue = std::make_shared<protoMessageQueue<std::shared_ptr<PbMessage>>>();
  }

  Duration timeout{0};
  if (deadline) {
    // A deadline that has passed gives the smallest positive timeout instead of zero or less,
    // because zero would read as no deadline in initReq. Otherwise the parent's deadline comes
    // first, then the channel's timeout, then the descriptor's.
    timeout = std::max(std::chrono::duration_cast<Duration>(*deadline - steadyStart), Duration(1));
  } else if (call->client && call->client->timeout != Duration(0)) {
    timeout = call->client->timeout;
  } else if (auto [t, set] = desc->timeout(); set && t > Duration(0)) {
    timeout = t;
  }
  // Arms a timer when the parent sets no deadline or a later one. A timeout taken from the
  // parent's deadline adds up to that same deadline, unless the cast rounded it down, and then the
  // parent's own end cancels the call.
  if (timeout > Duration(0) && (!deadline || steadyStart + timeout < *deadline)) {
    deadline = steadyStart + timeout;
    auto done = std::make_shared<platform::Event>();
    auto cancelled = std::make_shared<platform::Event>();
    call->deadlineDone = done;
    call->deadlineCancelled = cancelled;
    // The timer holds the call weakly but the two events strongly, so both can be signalled even
    // if the call is gone.
    std::weak_ptr<Call> weak = call;
    call->deadlineTimer = platform::AfterFunc(timeout, [weak, done, cancelled] {
      // The stop first: the call's own thread may be waiting in a write
      // for room on the socket, with the call's mutex held, and only this
      // lets it go. Then the cancel, which waits for nothing.
      done->Notify();
      if (CallRef c = weak.lock()) {
        if (auto v = log::V(2)) v.Infof("rpc: %s timeout expired", c->String());
        cancelRequest(c, rpcStatus(rpcstatus::kDeadlineExceeded, ""));
      }
      cancelled->Notify();
    });
  }
  if (deadline && call->ctx) call->ctx->setDeadline(*deadline);
  return {timeout, platform::Error()};
}

platform::Error initReq(const CallRef& call, platform::Duration timeout) {
  auto req = std::make_shared<::RPC_Request>();
  req->set_method("/" + call->service + "." + call->methodName);
  if (call->EncryptedReqExt) {
    if (!call->signed_) {
      return call->setStatus(rpcstatus::kClientError,
                             "cannot use encrypted extensions on insecure channel");
    }
    auto enc = prototext::Marshal(*call->EncryptedReqExt);
    if (!enc.ok()) {
      return call->setStatus(rpcstatus::kClientError,
                             platform::Sprintf("marshal EncryptedReqExt: %v", enc.error()));
    }
    req->set_encrypted_extensions(*enc);
  }
  if (call->ReqExt) *req->mutable_request_extensions() = *call->ReqExt;
  if (call->md) {
    if (call->md->DuplicateSuppression) req->set_suppress_dups(true);
    if (isLegacyStreaming(call->md)) req->set_streaming(true);
  }
  if (timeout > platform::Duration(0)) {
    // Whole seconds and the rest are converted separately: 2250000000 ns becomes 2 + 0.25, that is
    // 2.25 seconds.
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    req->set_deadline(static_cast<double>(ns / 1000000000) +
                      static_cast<double>(ns % 1000000000) / 1e9);
  }
  // The request is installed only when complete; an early return above leaves the call's request
  // untouched.
  std::lock_guard<std::mutex> l(call->mu);
  call->req = std::move(req);
  return platform::Error();
}

platform::Error runBeforeCallHooks(const CallRef& call, const Params& params) {
  std::vector<beforeCallHook> hooks = beforeHooksSnapshot();
  BeforeCallData data;
  data.Request = call->args.get();
  data.ReqExt = &call->ReqExt;
  if (call->securityStats) {
    std::shared_ptr<rpc::securityStats> own = call->securityStats;
    data.FillSecurityStats = [own](rpc::securityStats* out) {
      out->Scope = own->Scope;
      out->Source = own->Source;
      out->CredType = own->CredType;
    };
  }
  data.CurrentError = call->Err();
  for (size_t i = 0; i < hooks.size(); i++) {
    auto [after, err] = hooks[i](params, data);
    if (data.PreSendHook) {
      // Reserves at most what the remaining hooks can add: with five hooks and the first entry at
      // index 2, that is three.
      if (call->upsh.empty()) call->upsh.reserve(hooks.size() - i);
      call->upsh.push_back(std::move(data.PreSendHook));
      // Cleared so that the next hook's entry is not confused with this one.
      data.PreSendHook = nullptr;
    }
    if (after) {
      if (call->ach.empty()) call->ach.reserve(hooks.size() - i);
      call->ach.push_back(std::move(after));
    }
    // The first error stays, but later hooks still run and can see it in CurrentError.
    if (err && !data.CurrentError) data.CurrentError = err;
  }
  platform::Error err = std::move(data.CurrentError);
  // Drops what the hooks left in the data, including its pointers into the call, before the result
  // is settled.
  data = BeforeCallData();
  if (!err) return err;
  std::lock_guard<std::mutex> l(call->mu);
  // An error that carries a status keeps its own space and code; any other becomes kClientError
  // with the same text.
  if (auto [st, found] = status::FromError(err); found && st) {
    call->status = st;
  } else {
    (void)call->setStatusLocked(rpcstatus::kClientError, err.message());
  }
  return err;
}

void cancelRequest(const CallRef& call, status::StatusPtr st) {
  if (auto v = log::V(2)) v.Infof("%v: cancelRequest(%s)", call->String(), codeText(st));
  // Runs on the timer thread and in context callbacks, while the call's own
  // thread may hold the call's mutex through a write that waits for the
  // socket: so not under that mutex. The cancel status has a lock of its
  // own, the event queue and the channel were set before anyone could
  // cancel, and the event loop does the rest.
  if (!call->cancelStatus.StoreFirst(st)) return;
  auto ev = std::make_shared<clientEvent>();
  ev->kind = kEventCancel;
  ev->status = std::move(st);
  pushEvent(call, std::move(ev));
  ClientConn* cc = call->client;
  if (cc == nullptr) {
    log::Errorf("%v: BUG: call.client is nil in cancelRequest", call->String());
    return;
  }
  // A call waiting for a backend sleeps on the channel's condition.
  { std::lock_guard<std::mutex> l(cc->mu); }
  // Taking and releasing the channel's mutex first closes a gap: a waiter that checked for a
  // cancel just before it was stored holds that mutex until it sleeps, so this notification cannot
  // fall between its check and its wait.
  cc->cv.notify_all();
}

// Maps the reason a context ended to a call status, keeping its message. Any other kind of error
// becomes kClientError with the error in its text.
status::StatusPtr streamSenderStatus(const platform::Error& err) {
  switch (err.kind()) {
    case platform::ErrorKind::kCanceled: return rpcStatus(rpcstatus::kCancelled, err.message());
    case platform::ErrorKind::kDeadlineExceeded:
      return rpcStatus(rpcstatus::kDeadlineExceeded, err.message());
    default:
      return rpcStatus(rpcstatus::kClientError,
                       platform::Sprintf("unexpected Context.Err(): %v", err));
  }
}

std::shared_ptr<requestz::EventValue> newCallLink(std::string title, uint64_t id) {
  return std::make_shared<callLinkValue>(callLink{std::move(title), id});
}

// Must run before links can render as HTML; until then callLinkValue falls back to its fixed text.
// The template is published only after Prepare succeeds, and a failure there ends the process.
void PrepareCallLinkTemplate() {
  auto* set = new platform::HtmlTemplate;
  set->Define<callLink>("link", [](platform::HtmlWriter& w, const callLink& l) {
    // The ID goes through query escaping and the title through text escaping, so a title with
    // markup characters shows as plain text. For ID 42 the query begins with rid=42.
    w.Raw("<a href=\"/requestz?rid=")
        .UrlQueryValue(platform::Sprintf("%d", l.ID))
        .Raw("&exp=1\">")
        .Text(l.Title)
        .Raw("</a>");
    return w.error();
  });
  if (platform::Error err = set->Prepare()) log::Fatalf("rpc: callLink template: %v", err);
  g_linkTemplate = set;
}

}  // namespace internal

}  // namespace zb::rpc
