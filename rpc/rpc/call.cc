/*
 * Keeps the state of one RPC, on the client or the server side, and the context through which code
 * reads it. The call holds its context strongly and the context holds the call weakly, so a
 * context that outlives its call still answers lookups. A lookup goes from the built-in keys to
 * the values already kept, then to a registered extractor or else to the parent. Copiers work the
 * other way and write context values into a call. The call's mutex guards its status, while the
 * context has a lock of its own for its final status and kept values.
 */
#include "rpc/rpc/call.h"

#include <atomic>

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "base/rpcstatus/rpcstatus.h"
#include "platform/duration.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/safehtml.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/server.h"
#include "rpc/rpc/stream.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"

namespace zb::rpc {

namespace {

// Entries are appended without a check for duplicate keys, and the two users differ on them: the
// extractor lookup takes the last match, while copying runs every match in order of registration.
template <class F>
struct keyRegistry {
  struct entry {
    const void* key;
    std::string name;
    F fn;
  };
  std::shared_mutex mu;
  std::vector<entry> entries;
};

// Allocated once and not destroyed, so lookups made while static objects are torn down still find
// a live registry.
keyRegistry<valueExtractor>& Extractors() {
  static auto* r = new keyRegistry<valueExtractor>;
  return *r;
}
keyRegistry<contextCopier>& Copiers() {
  static auto* r = new keyRegistry<contextCopier>;
  return *r;
}

std::atomic<bool>* g_callErrors = new std::atomic<bool>(false);

const char* side(const Call& c) { return c.isClient() ? "client" : "server"; }

// The code alone is not enough, because another status space may use the same number for something
// else.
bool isDeadlineExceeded(const status::Status* st) {
  return st != nullptr && st->code == rpcstatus::kDeadlineExceeded &&
         status::SpaceName(st) == rpcstatus::RPCSpace()->Name();
}

}  // namespace

void freeEventFrame(clientEventRef& ev) {
  if (ev && ev->msg) msgfree(ev->msg);
}

// ---- Call

Call::Call() : span(std::make_shared<trace::Span>()) {}
Call::~Call() = default;

// The call must already be owned by a shared_ptr: otherwise weak_from_this gives an empty pointer
// and the context treats its call as gone. The parent is copied to parentCtx first, since the next
// line moves it away.
void Call::ClientInit(Client* /*c*/, platform::ContextPtr parent) {
  parentCtx = parent;
  ctx = std::make_shared<callContext>(weak_from_this(), std::move(parent));
}

// Setting both fields makes Context return this value on either side: a client reads parentCtx, a
// server userCtx.
void Call::InternalSetContext(platform::ContextPtr c) {
  parentCtx = c;
  userCtx = std::move(c);
}

platform::ContextPtr Call::Context(const Call* c) {
  if (c == nullptr) {
    log::Fatalf("cannot get context from a nil *rpc.Call; this indicates API misuse");
  }
  // A client gets back the context it passed in, not the callContext derived from it. A server
  // gets the one set by InternalSetContext, if there is one.
  if (c->isClient()) return c->parentCtx;
  if (c->userCtx) return c->userCtx;
  return c->ctx;
}

bool Call::EndUserCredsRequested() const {
  if (md) return md->EndUserCredsRequested;
  if (sd) return sd->EndUserCredsRequested;
  return false;
}

void Call::serverOnly(const char* text) const {
  if (isClient()) platform::Fatal(text);
}

bool Call::Signed() const {
  serverOnly("rpc: Signed only available in Server");
  return signed_;
}

// A client builds the name from its parts, so service "S" and method "Get" give "/S.Get". A server
// repeats what the request header carried, or gives an empty string when it had no method.
std::string Call::Method() const {
  if (isClient()) return "/" + service + "." + methodName;
  if (req && req->has_method()) return req->method();
  return "";
}

rpctypes::Peer Call::RemotePeer() const {
  if (!isClient()) return remotePeer;
  std::lock_guard<std::mutex> l(mu);
  return remotePeer;
}

uint64_t Call::SchedulingHash() const {
  if (!isClient()) return schedulingHash;
  std::lock_guard<std::mutex> l(mu);
  return schedulingHash;
}

void Call::LazyLog(std::shared_ptr<requestz::EventValue> v, bool sensitive) {
  serverOnly("rpc: LazyLog only available in Server");
  std::lock_guard<std::mutex> l(mu);
  // Without a trace the event is dropped.
  if (trace) trace->LazyLog(std::move(v), sensitive);
}

void Call::InternalFreeCallBuffer() {
  if (!freebuf) return;
  // The function is moved out and the field cleared before it runs, so a second call, even one
  // made from inside it, finds nothing to free. The explicit nullptr is needed because a
  // moved-from std::function has an unspecified state.
  std::function<void()> f = std::move(freebuf);
  freebuf = nullptr;
  f();
}

void Call::setMethod(std::string_view fullMethod) {
  auto [svc, method] = ParseMethod(fullMethod);
  // A service that is already set wins over the one in the name, and monitoringName then stays as
  // it is too. Only the method name is replaced each time.
  if (service.empty()) {
    service = svc;
    monitoringName = svc + monitoringName;
  }
  methodName = method;
}

platform::Error Call::setStatus(int64_t code, std::string msg) {
  std::lock_guard<std::mutex> l(mu);
  return setStatusLocked(code, std::move(msg));
}

// The caller must hold mu. Code 0 is stored like any other but returned as no error. Logging here
// is possible because String does not take mu.
platform::Error Call::setStatusLocked(int64_t code, std::string msg) {
  status = std::make_shared<status::Status>(rpcstatus::RPCSpace(), code, std::move(msg));
  if (auto v = log::V(2)) v.Infof("%v: setStatus(%s)", String(), status::String(status.get()));
  if (code == 0) return platform::Error();
  return status::Err(status);
}

platform::Error Call::Err() const {
  std::lock_guard<std::mutex> l(mu);
  if (!status || status->code == 0) return platform::Error();
  // Both forms carry the same status; the switch adds the service and method to the error. It is
  // read on each call, so a change affects only errors made afterwards.
  if (g_callErrors->load(std::memory_order_relaxed)) {
    return platform::MakeError<callError>(service, methodName, status);
  }
  return status::Err(status);
}

std::string Call::String() const {
  // The name and id are read only once the call is marked started; the acquire load makes what was
  // written before the matching release store visible here.
  if (atomicStarted.load(std::memory_order_acquire) == 0) {
    return std::string("rpc.Call(not started, ") + side(*this) + ")";
  }
  return platform::Sprintf("rpc.Call(/%s.%s, #%016x, %s)", service, methodName, id, side(*this));
}

// The security flags are copied, so later changes to the call do not reach a frame already made.
// The token is only pointed to: replacing delegationToken while a frame is in use would leave that
// frame with a stale span.
Message* Call::newMessage() const {
  Message* m = msgalloc(1024);
  m->signed_ = signed_;
  m->encrypted = encrypted;
  m->privacyBoosted = privacyBoosted;
  // The frame refers to the call's token; the call outlives its frames.
  m->delegationToken =
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(const_cast<char*>(delegationToken.data())),
                         delegationToken.size());
  return m;
}

void Call::clear() {
  inter.reset();
  args.reset();
  reply.reset();
  rpc::eventQueue<clientEventRef>::clear(eventQueue.get());
  streamQueue.reset();
  // The header is cleared field by field, not as a whole, so fields not named here, such as the
  // method, keep their values. The response is emptied completely.
  if (req) {
    req->clear_id();
    req->clear_deadline();
    req->clear_suppress_dups();
    req->clear_trace_mask();
    req->clear_global_id();
    req->clear_traced_info();
    req->clear_veltrum_context();
    req->clear_desired_format();
    req->clear_sec_header();
    req->clear_request_extensions();
    req->clear_encrypted_extensions();
    req->clear_stream_header();
    req->clear_caskel_forwarder_header();
  }
  resp.Clear();
  PayValue.reset();
}

namespace internal {

// The shift is done in the feature type because bit 39 does not fit a 32-bit int. For a client
// whose descriptor name differs from its service and whose monitoring name has an underscore, bits
// 8 and 6 give 256 + 64 = 320, before any stream or scheduling bits.
rpcstats::PlinketFeature featureBits(const Call& c) {
  auto bit = [](int n) { return rpcstats::PlinketFeature{1} << n; };
  rpcstats::PlinketFeature bits = 0;
  if (c.bidiStream) bits |= c.bidiStream->featureBits(c.isClient());
  if (c.svcd && c.svcd->FullName != c.service) {
    if (c.isClient()) {
      bits |= bit(8);
      if (c.monitoringName.find('_') != std::string::npos) bits |= bit(6);
    } else {
      bits |= bit(29);
    }
  }
  if (c.schedulingHash != 0) bits |= c.isClient() ? bit(20) : bit(39);
  return bits;
}

}  // namespace internal

void Call::reportFeatureUsage() const {
  rpcstats::RecordFeatureUsage(service, internal::featureBits(*this));
}

rpctypes::CallInfo Call::callInfo() const {
  rpctypes::CallInfo ci;
  ci.Start = Start;
  ci.Elapsed = elapsed;
  ci.ServerStart = serverStart;
  ci.ServerElapsed = serverElapsed;
  // A stream's caller threads add to these while the call finishes.
  auto load = [](const platform::Duration& d) {
    // atomic_ref needs a non-const object, hence the cast. Each relaxed load is whole in itself,
    // but the three durations need not come from the same moment.
    return std::atomic_ref<platform::Duration>(const_cast<platform::Duration&>(d))
        .load(std::memory_order_relaxed);
  };
  ci.ElapsedOnSend = load(elapsedOnSend);
  ci.ElapsedOnRecv = load(elapsedOnRecv);
  ci.ElapsedOnCloseSend = load(elapsedOnCloseSend);
  ci.RequestLen = RequestLen;
  ci.RespLen = RespLen;
  ci.QOS = effectiveQOS;
  ci.WireInBytes = wireInBytes;
  ci.WireOutBytes = wireOutBytes;
  ci.RemoteAddr = remoteAddr;
  ci.RemotePeer = remotePeer;
  ci.RequestID = id;
  if (span) {
    ci.TraceID = span->TraceID;
    trace::Mask m = span->Mask.load(std::memory_order_relaxed);
    ci.TracingEnabled = (m & (trace::kSampled | trace::kSpeculative)) != 0;
  }
  return ci;
}

// ---- callContext

callContext::callContext(std::weak_ptr<Call> call, platform::ContextPtr parent)
    : Context(OwnedTag{}, std::move(parent)), call_(std::move(call)) {}

callContext::~callContext() = default;

// The first caller decides the final status and later ones return without effect. A null status
// counts as cancelled, so st() is non-null once the context has finished.
void callContext::finish(status::StatusPtr st) {
  bool deadline;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (st_) return;
    if (auto v = log::V(2)) {
      auto c = call_.lock();
      v.Infof("%v: callContext.finish(%q)", c ? c->String() : std::string("rpc.Call(gone)"),
              status::String(st.get()));
    }
    st_ = st ? std::move(st) : Canned().statusCancelled;
    deadline = isDeadlineExceeded(st_.get());
  }
  // Outside the lock: what ends with the context may look values up in it.
  EndOwned(deadline ? EndReason::kDeadlineExceeded : EndReason::kCanceled);
}

status::StatusPtr callContext::st() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return st_;
}

std::string callContext::String() const {
  auto d = SystemDeadline();
  auto sd = Deadline();
  if (!d || !sd) return "rpc.callContext(no deadline)";
  return platform::Sprintf("rpc.callContext(%s [%s])",
                           platform::InstantText(absl::FromChrono(*d), absl::LocalTimeZone()),
                           platform::DurationString(std::chrono::duration_cast<platform::Duration>(
                               *sd - std::chrono::steady_clock::now())));
}

// Returns a pointer that stays valid as long as the context, because a std::list does not move its
// elements when it grows. An unchanged value reuses the last element; a changed one is appended,
// so pointers handed out earlier keep showing the old value.
template <class T>
const std::any* callContext::pin(std::list<std::any>& slot, const T& v) const {
  std::unique_lock<std::shared_mutex> l(mu_);
  if (!slot.empty()) {
    const T* last = std::any_cast<T>(&slot.back());
    if (last && *last == v) return &slot.back();
  }
  slot.emplace_back(v);
  return &slot.back();
}

// Null means no value. Call-backed keys come first and are not stored in values_, so a span set or
// replaced later is still seen.
const std::any* callContext::OwnedValue(const void* key) const {
  if (key == InboundCallKey()) {
    if (call_.expired()) return nullptr;
    std::unique_lock<std::shared_mutex> l(mu_);
    if (inbound_.empty()) inbound_.emplace_back(internal::newInboundCall(call_));
    return &inbound_.back();
  }
  if (key == static_cast<const void*>(&tracekey::TraceContextKey())) {
    auto c = call_.lock();
    if (!c || !c->span) return nullptr;
    return pin(span_, c->span);
  }
  if (key == static_cast<const void*>(&veltrum::ContextKey())) {
    auto c = call_.lock();
    if (!c || !c->veltrum) return nullptr;
    return pin(veltrum_, c->veltrum);
  }
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (values_) {
      auto it = values_->find(key);
      // An empty entry records an earlier lookup that found nothing, so neither the extractor nor
      // the parent is asked again.
      if (it != values_->end()) return it->second.has_value() ? &it->second : nullptr;
    }
  }
  valueExtractor extract;
  std::string name;
  {
    auto& r = Extractors();
    std::shared_lock<std::shared_mutex> l(r.mu);
    for (const auto& e : r.entries) {
      if (e.key == key) {
        // The function is copied out so that it runs without the registry lock. There is no break,
        // so the latest registration for a key wins.
        extract = e.fn;
        name = e.name;
      }
    }
  }
  if (extract) {
    auto c = call_.lock();
    std::unique_lock<std::shared_mutex> l(mu_);
    if (!values_) values_ = std::make_unique<std::map<const void*, std::any>>();
    // Another thread may have stored the key since the shared lock was released, so it is looked
    // up again. The extractor runs under mu_ and must not look up values in this same context,
    // which would deadlock. A call that is gone is stored as no value.
    auto it = values_->find(key);
    if (it == values_->end()) {
      if (auto v = log::V(2)) {
        v.Infof("%v: extracting %s for context", c ? c->String() : std::string("rpc.Call(gone)"),
                name);
      }
      it = values_->emplace(key, c ? extract(c.get()) : std::any()).first;
    }
    return it->second.has_value() ? &it->second : nullptr;
  }
  // The parent is asked before the lock is taken; its answer is kept.
  const std::any* fromParent = ParentValue(key);
  std::unique_lock<std::shared_mutex> l(mu_);
  if (!values_) values_ = std::make_unique<std::map<const void*, std::any>>();
  // If another thread stored an answer meanwhile, that one is kept, so all callers get the same
  // pointer. Map nodes do not move, which keeps it valid after the lock is released.
  auto it = values_->find(key);
  if (it == values_->end()) {
    it = values_->emplace(key, fromParent ? *fromParent : std::any()).first;
  }
  return it->second.has_value() ? &it->second : nullptr;
}

// ---- errors and registries

std::string callError::Message() const {
  return platform::Sprintf("/%s.%s: %v", service, method, status::String(status.get()));
}

std::atomic<bool>& callErrorSwitch() { return *g_callErrors; }

void RegisterValueExtractor(const void* key, std::string name, valueExtractor f) {
  auto& r = Extractors();
  std::unique_lock<std::shared_mutex> l(r.mu);
  r.entries.push_back({key, std::move(name), std::move(f)});
}

void RegisterContextCopier(const void* key, std::string name, contextCopier f) {
  auto& r = Copiers();
  std::unique_lock<std::shared_mutex> l(r.mu);
  r.entries.push_back({key, std::move(name), std::move(f)});
}

// Copiers run in registration order under the shared registry lock, so one must not register
// another. The first error stops the loop, and what earlier copiers wrote to the call stays.
// Absent or empty values are skipped, and a null context copies nothing.
platform::Error copyContextValuesIntoCall(const platform::ContextPtr& ctx, Call* c) {
  if (!ctx) return platform::Error();
  auto& r = Copiers();
  std::shared_lock<std::shared_mutex> l(r.mu);
  for (const auto& e : r.entries) {
    const std::any* v = ctx->Value(e.key);
    if (v == nullptr || !v->has_value()) continue;
    if (auto vl = log::V(2)) vl.Infof("%v: adding %s from context", c->String(), e.name);
    if (platform::Error err = e.fn(c, *v)) return err;
  }
  return platform::Error();
}

// Kinds other than deadline and cancellation become the general error code; the message is kept in
// every case. The RPC space matters: with it, a deadline status given to finish ends the context
// as a deadline, not as a cancellation.
status::StatusPtr contextErrorStatus(const platform::Error& err) {
  rpcstatus::Code code = rpcstatus::kError;
  switch (err.kind()) {
    case platform::ErrorKind::kDeadlineExceeded: code = rpcstatus::kDeadlineExceeded; break;
    case platform::ErrorKind::kCanceled: code = rpcstatus::kCancelled; break;
    default: break;
  }
  return std::make_shared<status::Status>(rpcstatus::RPCSpace(), code, err.message());
}

namespace internal {

// Calling the accessors is enough to construct both registries ahead of their first real use; the
// references are discarded.
void MakeContextRegistries() {
  (void)Extractors();
  (void)Copiers();
}

}  // namespace internal

}  // namespace zb::rpc
