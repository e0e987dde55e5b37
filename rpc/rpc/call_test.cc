#include "rpc/rpc/call.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "net/rpc/rpc.pb.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/context.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/server.h"
#include "rpc/rpctrace/rpctrace.h"
#include "rpc/rpctypes/rpctypes.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"
#include "veltrum/veltrum/veltrum.h"

namespace zb::rpc {
namespace {

using namespace std::chrono_literals;

// Builds a status in the RPC space. A code of 0 still gives a status object, which is a different
// input from a null pointer.
status::StatusPtr RPCSt(int64_t code, std::string msg = "") {
  return std::make_shared<status::Status>(rpcstatus::RPCSpace(), code, std::move(msg));
}

// A client call carries a channel; the record only tests its presence.
ClientConn* FakeChannel() { return reinterpret_cast<ClientConn*>(0x10); }

// The client field stays null, which is what makes this a server call. The call has to be
// shared-owned because its context keeps a weak reference to it, and ClientInit serves here only
// to make that context under the given parent.
CallRef ServerCall(platform::ContextPtr parent = platform::Background()) {
  auto c = std::make_shared<Call>();
  c->ClientInit(nullptr, std::move(parent));
  return c;
}

TEST(CallRecord, StringBeforeAndAfterStart) {
  auto client = std::make_shared<Call>();
  client->client = FakeChannel();
  EXPECT_EQ(client->String(), "rpc.Call(not started, client)");
  auto server = std::make_shared<Call>();
  EXPECT_EQ(server->String(), "rpc.Call(not started, server)");
  server->service = "S";
  server->methodName = "M";
  server->id = 0xff;
  // This flag alone moves the text from "not started" to the method and id. The id 0xff is printed
  // as 16 hex digits, padded with zeros.
  server->atomicStarted = 1;
  EXPECT_EQ(server->String(), "rpc.Call(/S.M, #00000000000000ff, server)");
}

TEST(CallRecord, ErrAndStatusSetters) {
  Call c;
  EXPECT_FALSE(c.Err());
  // Code 0 is success, so setting it yields no error, and Err stays empty afterwards just as for a
  // call that has no status yet.
  EXPECT_FALSE(c.setStatus(0, ""));
  EXPECT_FALSE(c.Err());
  platform::Error err = c.setStatus(rpcstatus::kServerError, "bad");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "RPC::SERVER_ERROR: bad");
  EXPECT_EQ(c.Err().message(), "RPC::SERVER_ERROR: bad");

  c.service = "S";
  c.methodName = "M";
  // The switch affects every call in the process, so it is on for a single Err call and off again
  // before the assertions. A failing ASSERT returns early and would otherwise leave it on for
  // later tests.
  callErrorSwitch() = true;
  platform::Error ce = c.Err();
  callErrorSwitch() = false;
  ASSERT_NE(ce.As<callError>(), nullptr);
  EXPECT_EQ(ce.message(), "/S.M: RPC::SERVER_ERROR: bad");
  EXPECT_EQ(ce.As<callError>()->Status(), c.status);
  // The status must be recoverable from the wrapped form too, as the same object and not a rebuilt
  // equal.
  auto [st, ok] = status::FromError(ce);
  EXPECT_TRUE(ok);
  EXPECT_EQ(st, c.status);
}

// The error depends on the status space as well as the code: 4 in the RPC space reads as deadline
// exceeded, while 4 in the APP space reads as canceled. Success also ends the context as canceled,
// and a null status is stored as CANCELLED.
TEST(CallContext, ErrFollowsTheFinalStatus) {
  struct Case {
    status::StatusPtr st;
    platform::Error want;
    int64_t storedCode;
  };
  const Case cases[] = {
      {RPCSt(0), platform::ErrCanceled(), 0},
      {RPCSt(rpcstatus::kDeadlineExceeded), platform::ErrDeadlineExceeded(), 4},
      {std::make_shared<status::Status>(rpcstatus::APPSpace(), 4, ""), platform::ErrCanceled(), 4},
      {nullptr, platform::ErrCanceled(), rpcstatus::kCancelled},
  };
  for (const Case& c : cases) {
    CallRef call = ServerCall();
    platform::ContextPtr ctx = call->Context();
    // The child is derived before the call finishes, so its error can only come from the end of
    // the call's context reaching it.
    auto [child, cancel] = platform::WithCancel(ctx);
    EXPECT_FALSE(ctx->Err());
    call->ctx->finish(c.st);
    // If this second status replaced the first, the canceled rows would turn into deadline
    // exceeded. In the row that already has that code only the message tells the two apart, hence
    // the check on the text below.
    call->ctx->finish(RPCSt(rpcstatus::kDeadlineExceeded, "second"));  // the first stays
    EXPECT_EQ(ctx->Err(), c.want);
    EXPECT_EQ(child->Err(), c.want);
    ASSERT_TRUE(call->ctx->st());
    EXPECT_EQ(call->ctx->st()->code, c.storedCode);
    EXPECT_NE(call->ctx->st()->msg, "second");
    cancel();
  }
}

// The parent serves the call's context as a source of values, not as a source of its end: after
// the parent is canceled the context still reports no error.
TEST(CallContext, ParentEndDoesNotEndTheCallContext) {
  auto [parent, cancel] = platform::WithCancel(platform::Background());
  CallRef call = ServerCall(parent);
  cancel();
  EXPECT_FALSE(call->Context()->Err());
}

// Lookups from handler threads while the dispatcher finishes the call: every
// thread gets the same answer at the same address.
TEST(CallContext, ConcurrentLookupsAndFinish) {
  static const contextkey::Key<int> kKey("k");
  for (int round = 0; round < 20; round++) {
    // The parent's value is the round number, so an answer left over from an earlier round would
    // fail the last check of the loop.
    CallRef call = ServerCall(platform::WithValue(platform::Background(), &kKey, round));
    platform::ContextPtr ctx = call->Context();
    std::vector<std::thread> threads;
    std::vector<const std::any*> got(4);
    std::vector<const std::any*> spans(4);
    for (int t = 0; t < 4; t++) {
      // The index is captured by value because the loop variable moves on while the thread runs.
      // Each thread writes only its own slot, so the two vectors need no lock, and they are read
      // after the joins.
      threads.emplace_back([&, t] {
        auto [child, cancel] = platform::WithCancel(ctx);
        got[t] = child->Value(&kKey);
        spans[t] = child->Value(&tracekey::TraceContextKey());
        Inbound(child);
        // Blocks until the call's context ends, since this thread cancels its child only
        // afterwards. Finish may run before or after the child is derived; if either order failed
        // to end the child, the join below would hang.
        child->Wait();
        cancel();
      });
    }
    std::thread finisher([&] { call->ctx->finish(nullptr); });
    finisher.join();
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; t++) {
      EXPECT_EQ(got[t], got[0]);
      EXPECT_EQ(spans[t], spans[0]);
    }
    EXPECT_EQ(*std::any_cast<int>(got[0]), round);
  }
}

TEST(CallContext, Text) {
  CallRef call = ServerCall();
  EXPECT_EQ(call->ctx->String(), "rpc.callContext(no deadline)");
  CallRef timed = std::make_shared<Call>();
  timed->ClientInit(nullptr, platform::Background());
  timed->ctx->setDeadline(std::chrono::steady_clock::now() + 1h);
  std::string s = timed->ctx->String();
  EXPECT_EQ(s.rfind("rpc.callContext(", 0), 0u) << s;
  // Slightly less than the hour is left when the text is made, so it starts with 59m59. and a
  // fraction that the test leaves open.
  EXPECT_NE(s.find(" [59m59."), std::string::npos) << s;
  EXPECT_EQ(s.back(), ')');
}

TEST(CallContext, ValuesOfTheCallAndItsParent) {
  static const contextkey::Key<int> kPlain("plain");
  auto parentSpan = std::make_shared<trace::Span>();
  auto handle = std::make_shared<const veltrum::Handle>("o", "c", "m", "", "", "", nullptr);
  // The parent holds a span of its own under the trace key and a plain value. The first must be
  // hidden by the call's span, and the second must show through.
  platform::ContextPtr parent = platform::WithValue(
      platform::WithValue(platform::Background(), &tracekey::TraceContextKey(), parentSpan),
      &kPlain, 5);
  CallRef call = ServerCall(parent);
  call->veltrum = handle;
  platform::ContextPtr ctx = call->Context();

  const auto* span = platform::ValueOf(ctx, &tracekey::TraceContextKey());
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(*span, call->span);  // its own span, not the parent's
  const auto* h = platform::ValueOf(ctx, &veltrum::ContextKey());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(*h, handle);
  EXPECT_EQ(*platform::ValueOf(ctx, &kPlain), 5);
  // Each answer keeps its address; derived contexts see the same.
  auto [child, cancel] = platform::WithCancel(ctx);
  // Value returns a pointer, so these compare addresses and not merely equal contents.
  EXPECT_EQ(child->Value(&kPlain), ctx->Value(&kPlain));
  EXPECT_EQ(child->Value(&tracekey::TraceContextKey()), ctx->Value(&tracekey::TraceContextKey()));
  cancel();
}

// A parent whose answers a test can change: a key nothing else provides is
// asked of it once and then kept.
class ChangingParent : public platform::Context {
 public:
  ChangingParent() : Context(OwnedTag{}, platform::Background()) {}
  std::any answer = std::any(1);
  int asked = 0;

 protected:
  // Answers whatever key it is asked for with the address of the one field, so a caller that kept
  // this pointer would see later changes. The counter is unsynchronised, which limits the class to
  // single-threaded tests.
  const std::any* OwnedValue(const void*) const override {
    const_cast<ChangingParent*>(this)->asked++;
    return &answer;
  }
};

TEST(CallContext, UnprovidedKeyCachesTheParentsAnswer) {
  static const contextkey::Key<int> kKey("k");
  static const contextkey::Key<int> kAbsent("absent");
  auto parent = std::make_shared<ChangingParent>();
  CallRef call = ServerCall(parent);
  EXPECT_EQ(*platform::ValueOf(call->Context(), &kKey), 1);
  // The lookup still gives 1 after this change, so the call's context holds its own copy and not
  // the parent's pointer. The count of 1 shows that the second lookup never reached the parent.
  parent->answer = std::any(2);
  EXPECT_EQ(*platform::ValueOf(call->Context(), &kKey), 1);
  EXPECT_EQ(parent->asked, 1);

  CallRef plain = ServerCall();
  EXPECT_EQ(plain->Context()->Value(&kAbsent), nullptr);
  EXPECT_EQ(plain->Context()->Value(&kAbsent), nullptr);  // a kept "none"
}

TEST(CallContext, ExtractorsMakeValuesOnDemand) {
  static const contextkey::Key<std::string> kMethod("method");
  int made = 0;
  RegisterValueExtractor(&kMethod, "method", [&made](Call* c) {
    made++;
    return std::any(c->methodName);
  });
  CallRef call = ServerCall();
  // Set after the context exists, so getting "M" proves the extractor runs at the first lookup and
  // not when the context is made. The second lookup is served from the kept value, which leaves
  // the count at 1.
  call->methodName = "M";
  EXPECT_EQ(*platform::ValueOf(call->Context(), &kMethod), "M");
  EXPECT_EQ(*platform::ValueOf(call->Context(), &kMethod), "M");
  EXPECT_EQ(made, 1);
}

TEST(CallContext, CopyingValuesIntoACallStopsAtTheFirstError) {
  static const contextkey::Key<int> kA("a");
  static const contextkey::Key<int> kB("b");
  static const contextkey::Key<int> kC("c");
  std::vector<int> seen;
  RegisterContextCopier(&kA, "a", [&](Call*, const std::any& v) {
    seen.push_back(std::any_cast<int>(v));
    return platform::Error();
  });
  RegisterContextCopier(&kB, "b", [&](Call*, const std::any& v) {
    seen.push_back(std::any_cast<int>(v));
    return platform::NewError("b refused");
  });
  RegisterContextCopier(&kC, "c", [&](Call*, const std::any& v) {
    seen.push_back(std::any_cast<int>(v));
    return platform::Error();
  });
  platform::ContextPtr ctx = platform::WithValue(
      platform::WithValue(platform::WithValue(platform::Background(), &kA, 1), &kB, 2), &kC, 3);
  Call c;
  // A null context is accepted: nothing is copied and no error comes back.
  EXPECT_FALSE(copyContextValuesIntoCall(nullptr, &c));
  platform::Error err = copyContextValuesIntoCall(ctx, &c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "b refused");
  // The first copier ran, the second refused, and the third never saw its 3.
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  seen.clear();
  // This context holds only the first key. The copier that refuses is not called for a key the
  // context lacks, so the walk succeeds.
  EXPECT_FALSE(copyContextValuesIntoCall(platform::WithValue(platform::Background(), &kA, 9), &c));
  EXPECT_EQ(seen, (std::vector<int>{9}));
}

TEST(CallRecord, SetMethod) {
  Call fresh;
  // With no service set yet, a preset monitoring name acts as a suffix: "_canary" becomes
  // "pkg.Svc_canary". A call that already has a service keeps both names, and only its method name
  // changes.
  fresh.monitoringName = "_canary";
  fresh.setMethod("/pkg.Svc/Get");
  EXPECT_EQ(fresh.service, "pkg.Svc");
  EXPECT_EQ(fresh.monitoringName, "pkg.Svc_canary");
  EXPECT_EQ(fresh.methodName, "Get");
  Call named;
  named.service = "Old";
  named.monitoringName = "Old";
  named.setMethod("/pkg.Svc/Put");
  EXPECT_EQ(named.service, "Old");
  EXPECT_EQ(named.monitoringName, "Old");
  EXPECT_EQ(named.methodName, "Put");
}

TEST(CallRecord, ClearKeepsTheRequestsIdentity) {
  Call c;
  c.req = std::make_shared<::RPC_Request>();
  c.req->set_type(4);
  c.req->set_method("/S.M");
  c.req->set_streaming(true);
  c.req->set_id(7);
  c.req->set_deadline(2.5);
  c.req->set_suppress_dups(true);
  c.req->set_global_id(9);
  c.req->mutable_sec_header()->set_session_id(3);
  c.req->set_encrypted_extensions("x");
  c.resp.set_id(7);
  c.args = std::make_shared<::RPC_Request>();
  c.PayValue = std::make_shared<::RPC_Response>();
  c.eventQueue = std::make_shared<rpc::eventQueue<clientEventRef>>();
  // The test keeps its own reference to the event, so it can still look at the frame pointer after
  // clear has emptied the queue.
  auto ev = std::make_shared<clientEvent>();
  ev->msg = msgalloc(16);
  c.eventQueue->push(ev);
  c.clear();
  EXPECT_EQ(ev->msg, nullptr);  // the unread event's frame went back to the pools
  EXPECT_EQ(c.req->type(), 4);
  EXPECT_EQ(c.req->method(), "/S.M");
  EXPECT_TRUE(c.req->streaming());
  // Tests for presence and not for a zero value: a field that was reset to 0 but still set would
  // fail.
  EXPECT_FALSE(c.req->has_id());
  EXPECT_FALSE(c.req->has_deadline());
  EXPECT_FALSE(c.req->has_suppress_dups());
  EXPECT_FALSE(c.req->has_global_id());
  EXPECT_FALSE(c.req->has_sec_header());
  EXPECT_FALSE(c.req->has_encrypted_extensions());
  EXPECT_FALSE(c.resp.has_id());
  EXPECT_FALSE(c.args);
  EXPECT_FALSE(c.PayValue);
}

TEST(CallRecord, FeatureBits) {
  auto bit = [](int n) { return rpcstats::PlinketFeature{1} << n; };
  ServiceDesc renamed;
  renamed.FullName = "pkg.Real";
  struct Case {
    bool client;
    const ServiceDesc* svcd;
    std::string monitoring;
    uint64_t hash;
    rpcstats::PlinketFeature want;
  };
  // A descriptor whose full name differs from the call's service gives bit 8 on a client and bit
  // 29 on a server. A monitoring name that differs from the service adds bit 6, but only on the
  // client row with such a descriptor; the fourth row has none and shows no bit 6. A nonzero
  // scheduling hash gives bit 20 on a client and bit 39 on a server.
  const Case cases[] = {
      {true, &renamed, "Alias_suffix", 0, bit(8) | bit(6)},
      {true, &renamed, "Alias", 0, bit(8)},
      {false, &renamed, "Alias_suffix", 0, bit(29)},
      {true, nullptr, "Alias_suffix", 42, bit(20)},
      {false, nullptr, "", 42, bit(39)},
      {true, nullptr, "", 0, 0},
  };
  for (const Case& c : cases) {
    Call call;
    if (c.client) call.client = FakeChannel();
    call.svcd = c.svcd;
    call.service = "Alias";
    call.monitoringName = c.monitoring;
    call.schedulingHash = c.hash;
    EXPECT_EQ(internal::featureBits(call), c.want) << c.monitoring << " " << c.hash;
  }
}

TEST(CallRecord, CallInfoAndContextErrorMapping) {
  Call c;
  c.id = 5;
  c.RequestLen = 10;
  // The span exists as soon as the call is constructed, so no ClientInit is needed here.
  c.span->TraceID = 77;
  c.span->Mask = trace::kSpeculative;  // bit 15 alone counts as traced
  rpctypes::CallInfo ci = c.callInfo();
  EXPECT_EQ(ci.RequestID, 5u);
  EXPECT_EQ(ci.RequestLen, 10);
  EXPECT_EQ(ci.TraceID, 77u);
  EXPECT_TRUE(ci.TracingEnabled);
  EXPECT_FALSE(ci.Streaming);

  struct Case {
    platform::Error err;
    int64_t code;
  };
  const Case cases[] = {
      {platform::ErrDeadlineExceeded(), rpcstatus::kDeadlineExceeded},
      {platform::ErrCanceled(), rpcstatus::kCancelled},
      {platform::WrapError("wrapped: context canceled", platform::ErrCanceled()),
       rpcstatus::kCancelled},
      {platform::NewError("other"), rpcstatus::kError},
  };
  // The wrapped cancel is recognised through its cause and still keeps the wrapper's text as the
  // status message. An error that is neither a cancel nor a deadline becomes the general error
  // code.
  for (const Case& c : cases) {
    status::StatusPtr st = contextErrorStatus(c.err);
    EXPECT_EQ(st->code, c.code) << c.err.message();
    EXPECT_EQ(st->msg, c.err.message());
    EXPECT_EQ(status::SpaceName(st.get()), "RPC");
  }
}

// Each statement runs in a child process that has to die with matching text. The suite name ends
// in DeathTest so that GoogleTest runs it ahead of the other suites, some of which start threads.
TEST(CallRecordDeathTest, Misuse) {
  EXPECT_DEATH(Call::Context(nullptr),
               "cannot get context from a nil \\*rpc.Call; this indicates API misuse");
  auto client = std::make_shared<Call>();
  client->client = FakeChannel();
  EXPECT_DEATH(client->Signed(), "rpc: Signed only available in Server");
  // This call has no trace, so the death also shows that the side is checked before the trace is
  // looked at.
  EXPECT_DEATH(client->Tracef("x"), "rpc: Tracef only available in Server");
  EXPECT_DEATH(client->LazyLog(nullptr, false), "rpc: LazyLog only available in Server");
}

TEST(CallRecord, ContextBySide) {
  platform::ContextPtr parent = platform::Background();
  auto client = std::make_shared<Call>();
  client->client = FakeChannel();
  client->ClientInit(nullptr, parent);
  // A client call hands back the very context the caller gave, not the call's own one derived from
  // it. A server call answers with its own until a handler context is set.
  EXPECT_EQ(client->Context(), parent);
  CallRef server = ServerCall();
  EXPECT_EQ(server->Context(), server->ctx);
  auto [user, cancel] = platform::WithCancel(parent);
  server->userCtx = user;
  EXPECT_EQ(server->Context(), user);
  cancel();
}

// ---- the hook runner

TEST(HookRunner, HooksRunInOrderUnderTheCallsMutexAndPrivatePayloadsStayIntact) {
  struct Seen {
    int hook;
    hookEvent ev;
    std::optional<std::string> pay;
    int64_t payLen;
    bool locked;
  };
  // Never freed, because the test does not remove the hooks that write to it and they can run
  // again for later calls.
  static std::vector<Seen>* seen = new std::vector<Seen>;
  // The built-in hooks run too; with them quiet only the test's own record.
  ASSERT_EQ(callHookCount(), 6u);
  enableInstrumentation() = false;
  // Exchange returns the old setting, which is put back at the end of the test.
  const bool binlog = rpc_binarylog->exchange(false);
  for (int i = 0; i < 2; i++) {
    AddCallHook([i](hookEvent ev, Call* c, const rpctrace::Payload& p) {
      bool locked = !c->mu.try_lock();
      if (!locked) c->mu.unlock();
      // The payload is a view, so its text is copied for the checks made after the hooks return.
      // The optional keeps "no payload" apart from an empty one.
      seen->push_back({i, ev,
                       p.Pay ? std::optional<std::string>(std::string(*p.Pay)) : std::nullopt,
                       p.PayLen, locked});
    });
  }
  // A received frame's payload buffer, still to be decoded after the hooks.
  RPC_Response sent;
  sent.set_error_detail("the message");
  std::string frame = sent.SerializeAsString();
  rpctrace::Payload pay{std::string_view(frame), static_cast<int64_t>(frame.size()),
                        static_cast<int64_t>(frame.size()), 40};

  auto c = std::make_shared<Call>();
  // Encrypted without the privacy boost is the case in which the payload is withheld: hooks get an
  // empty view but still the true length.
  c->encrypted = true;
  runHooks(c.get(), hookMessageReceived, &pay);
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].hook, 0);
  EXPECT_EQ((*seen)[1].hook, 1);
  for (const Seen& s : *seen) {
    EXPECT_TRUE(s.locked);
    EXPECT_EQ(s.ev, hookMessageReceived);
    ASSERT_TRUE(s.pay);
    EXPECT_EQ(*s.pay, "");  // hidden from the hooks
    EXPECT_EQ(s.payLen, static_cast<int64_t>(frame.size()));
  }
  // Parsing the original buffer shows that hiding only swaps the view given to the hooks and
  // leaves the received bytes alone.
  RPC_Response decoded;
  ASSERT_TRUE(decoded.ParseFromString(frame));
  EXPECT_EQ(decoded.error_detail(), "the message");  // and not overwritten

  seen->clear();
  c->privacyBoosted = true;  // encrypted by policy only: the hooks may look
  {
    // This variant expects the caller to hold the call's mutex already, whereas runHooks takes it
    // itself and must not be called from inside this block.
    std::lock_guard<std::mutex> l(c->mu);
    runHooksLocked(c.get(), hookServerMessageSent, &pay);
  }
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ(*(*seen)[0].pay, frame);

  seen->clear();
  runHooks(c.get(), hookClientStart, nullptr);  // no record: the shared empty one
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_FALSE((*seen)[0].pay);
  EXPECT_EQ((*seen)[0].payLen, 0);
  enableInstrumentation() = true;
  rpc_binarylog->store(binlog);
}

}  // namespace
}  // namespace zb::rpc
