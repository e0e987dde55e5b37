#include "rpc/rpctesting/testservice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "platform/context.h"
#include "platform/fmt.h"
#include "platform/prototext/codec.h"
#include "platform/threads.h"
#include "rpc/rpc/authpacket.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/duplicate.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/server.h"
#include "rpc/rpc/types.h"
#include "rpc/rpctesting/teststream.h"
#include "rpctest/testservice.pb.h"
#include "tracing/trace/trace.h"

namespace zb::rpctesting::testservice {
// The core this test world drives.
using namespace ::zb::rpc;
namespace {

std::mutex g_implMu;
std::map<const ServiceDesc*, std::any>* g_impls = new std::map<const ServiceDesc*, std::any>;
// Added from other files' start-up, so made on first use.
std::vector<extra>& Extras_() {
  static auto* v = new std::vector<extra>;
  return *v;
}

std::mutex g_runsMu;
std::map<std::string, int, std::less<>>* g_runs = new std::map<std::string, int, std::less<>>;

void Ran(std::string_view method) {
  std::lock_guard<std::mutex> l(g_runsMu);
  ++(*g_runs)[std::string(method)];
}

status::StatusPtr AppStatus(int64_t code, std::string msg) {
  return std::make_shared<status::Status>(rpcstatus::APPSpace(), code, std::move(msg));
}

const rpctest::EchoRequest& Req(const google::protobuf::Message* m) {
  return static_cast<const rpctest::EchoRequest&>(*m);
}

platform::Error Echo(const std::any&, Call* c, const google::protobuf::Message* m) {
  Ran(kEcho);
  auto r = std::make_shared<rpctest::EchoResponse>();
  r->set_text(Req(m).text());
  if (auto [ic, ok] = Inbound(Call::Context(c)); ok) {
    auto local = ic->LocalAddr().first;
    r->set_inbound(platform::Sprintf("%s #%d encrypted=%t local=%s", ic->Method(), ic->ID().first,
                                     ic->Encrypted(), local ? local->String() : "none"));
  }
  if (Req(m).break_reply()) r->mutable_strict();  // its required id stays unset
  c->PayValue = std::move(r);
  return {};
}

platform::Error Fail(const std::any&, Call*, const google::protobuf::Message*) {
  Ran(kFail);
  return status::Err(AppStatus(7, "boom"));
}

platform::Error Wait(const std::any&, Call* c, const google::protobuf::Message*) {
  Ran(kWait);
  platform::ContextPtr ctx = Call::Context(c);
  // Bounded, so that a lost cancel never keeps a test server busy.
  if (!ctx->WaitFor(std::chrono::seconds(30))) {
    return status::Err(AppStatus(1, "wait: never cancelled"));
  }
  auto r = std::make_shared<rpctest::WaitResponse>();
  r->set_ended(ctx->Err().message());
  c->PayValue = std::move(r);
  return {};
}

platform::Error NeedSecurity(const std::any&, Call*, const google::protobuf::Message* m) {
  Ran(kNeedSecurity);
  auto st = std::make_shared<status::Status>(
      rpcstatus::RPCSpace(), rpcstatus::kInsufficientSecurity, "needs better security");
  status::SetExtension(st.get(), ::rpc::NeedsBetterSecurityLevel::message_set_extension, [&] {
    ::rpc::NeedsBetterSecurityLevel l;
    const int level = Req(m).needed_level();
    l.set_needed_security_level(
        ::rpc::NeedsBetterSecurityLevel::SecurityLevel_IsValid(level)
            ? static_cast<::rpc::NeedsBetterSecurityLevel::SecurityLevel>(level)
            : ::rpc::NeedsBetterSecurityLevel::NONE);
    return l;
  }());
  return status::Err(st);
}

platform::Error Drop(const std::any&, Call* c, const google::protobuf::Message*) {
  Ran(kDrop);
  c->conn->close();
  return status::Err(AppStatus(1, "drop: connection closed"));
}

// The preamble and a few bytes of the header: the client has begun to read
// a response when the connection ends.
inline constexpr size_t kPartialBytes = 16;

platform::Error Partial(const std::any&, Call* c, const google::protobuf::Message* m) {
  Ran(kPartial);
  RPC_Response hdr;
  hdr.set_id(c->id);
  rpctest::EchoResponse r;
  r.set_text(Req(m).text());
  Message* out = c->newMessage();
  internal::buffer* scratch = internal::getScratch();
  auto packed =
      packRPC(c->conn->authInfo.get(), scratch, out, &hdr, &r, logLimit{}, std::nullopt, false, 0);
  internal::putScratch(scratch);
  if (packed.ok()) {
    const size_t n = std::min(kPartialBytes, packed->end - packed->begin - 1);
    (void)c->conn->rw->Write(std::span<const uint8_t>(out->buf.data() + packed->begin, n));
  }
  msgfree(out);
  c->conn->close();
  return status::Err(AppStatus(1, "partial: connection closed"));
}

platform::Error Stream(const std::any&, Call* c, const google::protobuf::Message* m) {
  Ran(kStream);
  const rpctest::EchoRequest& q = Req(m);
  for (int i = 0; i < q.count(); ++i) {
    if (i == q.drop_after()) {
      // Part of the answer is out: the client must not send the call again.
      c->conn->close();
      return status::Err(AppStatus(1, "stream: connection dropped"));
    }
    auto r = std::make_shared<rpctest::EchoResponse>();
    r->set_text(q.text());
    r->set_index(i);
    if (i == q.break_at()) r->mutable_strict();
    c->PayValue = std::move(r);
    // A failed intermediate response does not end the stream: the client
    // sees its failure status in place of that message.
    (void)c->SendStreamResponse();
  }
  auto r = std::make_shared<rpctest::EchoResponse>();
  r->set_text("done");
  r->set_index(q.count());
  c->PayValue = std::move(r);
  return {};
}

MethodDesc Method(std::string_view name, const google::protobuf::Message* result, MethodHandler h) {
  MethodDesc m;
  m.MethodName = std::string(name);
  m.PackageName = "rpctest";
  m.ArgumentType = &rpctest::EchoRequest::default_instance();
  m.ResultType = result;
  m.Handler = std::move(h);
  return m;
}

ServiceDesc* Desc() {
  static ServiceDesc* d = [] {
    auto* s = new ServiceDesc;
    s->Filename = "rpctest/testservice.proto";
    s->ServiceName = "TestService";
    s->FullName = std::string(kService);
    s->Methods.push_back(Method(kEcho, &rpctest::EchoResponse::default_instance(), Echo));
    s->Methods.push_back(Method(kFail, &rpctest::EchoResponse::default_instance(), Fail));
    s->Methods.push_back(Method(kWait, &rpctest::WaitResponse::default_instance(), Wait));
    MethodDesc stream = Method(kStream, &rpctest::EchoResponse::default_instance(), Stream);
    stream.StreamType = &rpctest::EchoResponse::default_instance();
    stream.OptionalFields |= kMethodStreamType;
    s->Methods.push_back(std::move(stream));
    s->Methods.push_back(
        Method(kNeedSecurity, &rpctest::EchoResponse::default_instance(), NeedSecurity));
    s->Methods.push_back(Method(kDrop, &rpctest::EchoResponse::default_instance(), Drop));
    s->Methods.push_back(Method(kPartial, &rpctest::EchoResponse::default_instance(), Partial));
    for (MethodDesc& m : s->Methods) m.Init();
    return s;
  }();
  return d;
}

// The status a handler's error stands for: its own status when it carries
// one, else an application error with its text.
status::StatusPtr StatusOf(const platform::Error& err) {
  if (!err) return nullptr;
  if (auto [st, found] = status::FromError(err); found && st) return st;
  return std::make_shared<status::Status>(rpcstatus::RPCSpace(), rpcstatus::kError, err.message());
}

// One served connection.
class dispatcher {
 public:
  dispatcher(std::shared_ptr<conn> c, const serveOptions& o) : c_(std::move(c)), o_(o) {}

  void Run() {
    while (Next()) {
    }
    c_->close();
    CancelAll(std::make_shared<status::Status>(rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
                                               "connection closed"));
    std::unique_lock<std::mutex> l(handlers_->mu);
    handlers_->done.wait(l, [this] { return handlers_->running.load() == 0; });
  }

 private:
  // Reads and acts on one frame; false when the connection is done.
  bool Next() {
    auto hdr = std::make_shared<RPC_Request>();
    readRPCReq r = startReadRPC(c_.get(), hdr.get());
    auto [m, err] = finishReadRPC(c_.get(), hdr.get(), r.msg, r.n, r.err);
    if (err) return false;
    if (o_.onFrame) o_.onFrame(*hdr);
    switch (hdr->type()) {
      case RPC_Request::REQUEST:
        if (o_.onRequest && !o_.onRequest(c_.get(), *hdr, *m)) {
          msgfree(m);
          return false;
        }
        Start(std::move(hdr), m);
        return true;
      case RPC_Request::STREAM_MESSAGE:
        teststream::Deliver(Find(hdr->id()).get(), *hdr, m);
        return true;
      case RPC_Request::CANCEL_REQUEST:
        Cancel(hdr->id(), std::make_shared<status::Status>(
                              rpcstatus::RPCSpace(), rpcstatus::kCancelled, "cancelled by client"));
        break;
      case RPC_Request::HEALTH_CHECK_REQUEST:
        if (o_.answerProbes) {
          Message* out = msgalloc(1024);
          writeRPC(c_.get(), platform::Background(), out,
                   healthCheckHeader(true, RPC_Request::HEALTH_CHECK_RESPONSE), nullptr,
                   std::nullopt, nullptr, nullptr, false, false, nullptr, nullptr);
          msgfree(out);
        }
        break;
      default: break;
    }
    msgfree(m);
    return true;
  }

  void Start(std::shared_ptr<RPC_Request> hdr, Message* m) {
    auto call = std::make_shared<Call>();
    call->ClientInit(nullptr, platform::Background());
    call->conn = c_.get();
    call->id = hdr->id();
    call->Start = std::chrono::system_clock::now();
    call->signed_ = m->signed_;
    call->encrypted = m->encrypted;
    call->privacyBoosted = m->privacyBoosted;
    call->authInfo = c_->authInfo;
    call->remotePeer = c_->authInfo->RemotePeer();
    call->remoteAddr = c_->RemoteNetAddr("tcp");
    call->req = hdr;
    call->setMethod(hdr->method());
    call->RequestLen = static_cast<int64_t>(m->pay.size());
    call->wireInBytes = static_cast<int64_t>(m->buf.size());
    auto [service, method] = ParseMethod(hdr->method());
    call->svcd = LookupServiceDesc(service);
    // A second request under the id of a call still running is refused:
    // the first goes on, and stays where a cancel or the connection's end
    // finds it. A repeat with duplicate suppression is the duplicate
    // cache's to settle: it waits for the first and replays its result.
    const bool inUse = !hdr->suppress_dups() && Find(call->id) != nullptr;
    // A service registered without an implementation serves nothing: its
    // handlers would have nothing to call.
    const bool served = !inUse && call->svcd && Implementation(call->svcd).has_value();
    if (served) {
      for (const MethodDesc& d : call->svcd->Methods) {
        if (d.MethodName == method) call->md = &d;
      }
    }
    if (call->md) call->streaming = call->md->StreamType != nullptr;
    StartSpan(*call, *hdr);
    runHooks(call.get(), hookServerRequestReceived, &m->hd);
    if (const StreamDesc* sd =
            (!served || call->md) ? nullptr : teststream::Lookup(call->svcd, method)) {
      return StartStream(call, sd, *hdr, m);
    }

    if (inUse) {
      call->setStatus(rpcstatus::kDuplicateRequest,
                      platform::Sprintf("call id %d is already in use", call->id));
    } else if (!call->md) {
      call->setStatus(rpcstatus::kNoSuchMethod, "no such method: " + hdr->method());
    }
    if (!inUse) {
      std::lock_guard<std::mutex> l(mu_);
      running_.emplace(call->id, call);
    }
    handlers_->running.fetch_add(1);
    // Handlers run on the process's lingering threads: a thread started
    // per call would put its creation on the path of every call behind it.
    // The request is decoded on the handler's thread, so that the reader
    // is free for the next frame; the call is listed before, so that a
    // cancel right behind the request finds it. After Handle the job
    // touches only the shared count.
    platform::ProcessThreads().Run([this, call, m, h = handlers_]() mutable {
      std::shared_ptr<google::protobuf::Message> arg = Argument(*call, *m);
      msgfree(m);
      Handle(call, arg);
      h->Done();
    });
  }

  // The server half of the caller's span: the request names its trace, its
  // span (the call id) and their sampling. A request that names no trace
  // gets a span of its own, so that what the call records still has ids.
  static void StartSpan(Call& call, const RPC_Request& hdr) {
    trace::Span& s = *call.span;
    if (hdr.global_id() == 0) {
      s.Start(nullptr, trace::kServer, "Recv." + call.service + "." + call.methodName);
      return;
    }
    s.TraceID = hdr.global_id();
    s.ID = hdr.id();
    s.ParentID = hdr.traced_info().parent_span_id();
    s.Mask.store(hdr.trace_mask(), std::memory_order_relaxed);
    s.Type = trace::kServer;
    const double inverse = hdr.traced_info().inverse_sampling_probability();
    s.SamplingProbability = inverse >= 1 ? 1 / inverse : 0;
    s.InitiatorID = s.TracingEnabled() ? hdr.traced_info().initiator_id() : 0;
  }

  // The request's argument; none, with the call's status set, when the
  // method is unknown or the payload does not decode.
  static std::shared_ptr<google::protobuf::Message> Argument(Call& call, const Message& m) {
    if (!call.md) return nullptr;
    std::shared_ptr<google::protobuf::Message> arg(call.md->ArgumentType->New());
    std::string_view pay(reinterpret_cast<const char*>(m.pay.data()), m.pay.size());
    if (platform::Error err = prototext::Unmarshal(pay, arg.get())) {
      call.setStatus(rpcstatus::kClientError, "cannot decode request: " + err.message());
      return nullptr;
    }
    return arg;
  }

  void Handle(const CallRef& call, const std::shared_ptr<google::protobuf::Message>& arg) {
    dupEntryRef dup;
    bool run = arg != nullptr;
    if (run && call->req->suppress_dups()) {
      const dupKey key{dupPeer(call->remotePeer, call->remoteAddr), call->req->method(), call->id};
      for (;;) {
        auto [action, entry, wait] = DupCache().start(key);
        if (action == dupCache::startAction::wait) {
          wait->Wait();
          continue;
        }
        if (action == dupCache::startAction::replay) {
          {
            std::lock_guard<std::mutex> l(call->mu);
            call->status = entry->Error;
          }
          Finish(call, nullptr, std::string_view(entry->Pay));
          return;
        }
        dup = entry;
        break;
      }
    }
    if (run) {
      // Only the test service's own requests ask for weaker answers.
      const auto* q = dynamic_cast<const rpctest::EchoRequest*>(arg.get());
      if (q && (q->reply_clear() || q->reply_unsigned())) {
        std::lock_guard<std::mutex> l(call->mu);
        call->encrypted = false;
        call->privacyBoosted = false;
        if (q->reply_unsigned()) call->signed_ = false;
      }
      platform::Error err = call->md->Handler(Implementation(call->svcd), call.get(), arg.get());
      std::lock_guard<std::mutex> l(call->mu);
      // A call its client cancelled ends cancelled, whatever its handler
      // made of that: nobody waits for its result.
      if (status::StatusPtr cancelled = call->cancelStatus.Load()) {
        call->status = std::move(cancelled);
        call->PayValue.reset();
      } else {
        call->status = StatusOf(err);
        if (err) call->PayValue.reset();
      }
    }
    Finish(call, dup, std::nullopt);
  }

  void Finish(const CallRef& call, const dupEntryRef& dup, std::optional<std::string_view> pay) {
    // The handler is done: a cancel arriving now finds the call over, and
    // the client, once it has the answer, may use the id again.
    Forget(call);
    const auto elapsed = std::chrono::duration_cast<platform::Duration>(
        std::chrono::system_clock::now() - call->Start);
    {
      // The call is over: what its end reports (statistics, traces) is
      // its whole duration.
      std::lock_guard<std::mutex> l(call->mu);
      call->elapsed = elapsed;
    }
    auto [m, err] = call->sendResponse(dup, pay, elapsed, true, nullptr);
    runHooks(call.get(), hookServerEnd, m ? &m->hd : nullptr);
    if (m) msgfree(m);
    call->ctx->finish(nullptr);
  }

  void Forget(const CallRef& call) {
    std::lock_guard<std::mutex> l(mu_);
    auto [from, to] = running_.equal_range(call->id);
    for (auto it = from; it != to; ++it) {
      if (it->second == call) {
        running_.erase(it);
        return;
      }
    }
  }

  // A stream's call and stream are made here, on the reader, so that the
  // stream messages behind the opening request find them.
  void StartStream(const CallRef& call, const StreamDesc* sd, const RPC_Request& hdr, Message* m) {
    teststream::Open(call.get(), sd);
    {
      std::lock_guard<std::mutex> l(mu_);
      running_.emplace(call->id, call);
    }
    handlers_->running.fetch_add(1);
    platform::ProcessThreads().Run([this, call, sd, h = handlers_] {
      teststream::Run(call.get(), sd, Implementation(call->svcd));
      Forget(call);
      h->Done();
    });
    teststream::Deliver(call.get(), hdr, m);
  }

  CallRef Find(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = running_.find(id);
    return it == running_.end() ? nullptr : it->second;
  }

  void Cancel(uint64_t id, const status::StatusPtr& st) {
    std::vector<CallRef> calls;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto [from, to] = running_.equal_range(id);
      for (auto it = from; it != to; ++it) calls.push_back(it->second);
    }
    for (const CallRef& c : calls) c->cancelServerCall(st);
  }

  void CancelAll(const status::StatusPtr& st) {
    std::vector<CallRef> calls;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& [id, c] : running_) calls.push_back(c);
    }
    for (const CallRef& c : calls) c->cancelServerCall(st);
  }

  std::shared_ptr<conn> c_;
  serveOptions o_;
  std::mutex mu_;
  // Two calls share an id only as repeats with duplicate suppression.
  std::multimap<uint64_t, CallRef> running_;
  // Counted without the lock, which every call would otherwise take twice
  // beside the reader's; only the last handler out takes it, to wake the
  // connection's end.
  struct handlerCount {
    std::mutex mu;
    std::condition_variable done;
    std::atomic<int> running{0};
    void Done() {
      if (running.fetch_sub(1) != 1) return;
      std::lock_guard<std::mutex> l(mu);
      done.notify_all();
    }
  };
  std::shared_ptr<handlerCount> handlers_ = std::make_shared<handlerCount>();
};

}  // namespace

std::vector<std::string> MethodNames() {
  std::vector<std::string> out;
  for (std::string_view m : {kEcho, kFail, kWait, kStream, kNeedSecurity, kDrop, kPartial}) {
    out.push_back("/" + std::string(kService) + "/" + std::string(m));
  }
  return out;
}

void Register() {
  // The test service's handlers need nothing beyond the call.
  SetImplementation(Desc(), std::string(kService));
  teststream::AddStreams(Desc());
  RegisterServiceDesc("TestService", Desc());
  RegisterServiceDesc(kService, Desc());
}

void SetImplementation(const ServiceDesc* d, std::any impl) {
  std::lock_guard<std::mutex> l(g_implMu);
  (*g_impls)[d] = std::move(impl);
}

std::any Implementation(const ServiceDesc* d) {
  std::lock_guard<std::mutex> l(g_implMu);
  auto it = g_impls->find(d);
  return it == g_impls->end() ? std::any() : it->second;
}

void AddExtra(extra e) {
  std::lock_guard<std::mutex> l(g_implMu);
  Extras_().push_back(std::move(e));
}

std::vector<extra> Extras() {
  std::lock_guard<std::mutex> l(g_implMu);
  return Extras_();
}

int Runs(std::string_view method) {
  std::lock_guard<std::mutex> l(g_runsMu);
  auto it = g_runs->find(method);
  return it == g_runs->end() ? 0 : it->second;
}

void Serve(const std::shared_ptr<conn>& c, const serveOptions& o) { dispatcher(c, o).Run(); }

}  // namespace zb::rpctesting::testservice
