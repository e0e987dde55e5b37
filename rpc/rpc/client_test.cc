// Client calls: the steps that prepare a call on their own, and whole calls
// against the test server in a process of its own.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/fmt.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/client_internal.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/server.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/testservice.h"
#include "rpctest/testservice.pb.h"
#include "testing/logcapture.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"

namespace zb::rpc {
namespace testservice = ::zb::rpctesting::testservice;
namespace twoprocess = ::zb::rpctesting::twoprocess;
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using twoprocess::channel;
using twoprocess::Eventually;
using twoprocess::Secret;
using twoprocess::Text;
using testServer = twoprocess::serverProcess;

// An option made of two functions.
struct funcOption : CallOption {
  // Either function may stay empty: an empty `b` lets the call go on and an empty `a` does
  // nothing. An error from `b` ends the call before it is sent, with that error as its status.
  std::function<platform::Error(Call*)> b;
  std::function<void(Call*)> a;
  platform::Error before(Call* c) override { return b ? b(c) : platform::Error(); }
  void after(Call* c) override {
    if (a) a(c);
  }
};
// Fills in `b` and leaves `a` empty, so the option acts before the call and stays silent after it.
CallOptionRef Before(std::function<platform::Error(Call*)> b) {
  auto o = std::make_shared<funcOption>();
  o->b = std::move(b);
  return o;
}

// The before-call hooks of this binary: registered once, active only while
// a test holds the recorder.
struct hookRecorder {
  // Guards `events`, which hooks and option callbacks append to. `refuse` is read without it, so a
  // test sets that field before it starts the call.
  std::mutex mu;
  std::vector<std::string> events;
  // The error hook 1 hands back; empty, as by default, means the hook refuses nothing.
  platform::Error refuse;
  void add(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so a matcher works on a list that no later event can
  // change.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
};
// Null switches the recording hooks off. They stay registered for the whole process, so this
// pointer is what separates the tests from one another.
std::atomic<hookRecorder*> g_recorder{nullptr};

// Registers two hooks, so that a test can see the order they run in. The once_flag matters: a
// second registration would record each event of a call twice.
void RegisterRecordingHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 1; i <= 2; i++) {
      RegisterBeforeCallHook(
          [i](const Params& p, BeforeCallData& d) -> std::pair<afterCallHook, platform::Error> {
            hookRecorder* r = g_recorder.load();
            // With no recorder the hook gives neither an after-call hook nor an error, so the
            // calls of tests that do not record pass through untouched.
            if (!r) return {nullptr, platform::Error()};
            r->add(platform::Sprintf("before%d %s %s", i, p.Service, p.Method));
            // Hook 2 alone sets the pre-send hook, so a call that gets as far as sending leaves
            // one "presend" event rather than two.
            if (i == 2) {
              d.PreSendHook = [r](const Params&, const PreSendData& pd) {
                r->add("presend " + pd.RemotePeer.User);
                return platform::Error();
              };
            }
            // Both lambdas keep the plain pointer `r`, so the recorder has to outlive the call. A
            // test ensures this by declaring its `recording` before the call in the same scope.
            afterCallHook after = [r, i](const Params&, const AfterCallData& a) {
              r->add(platform::Sprintf("after%d %s", i, a.Status ? a.Status->msg : "OK"));
            };
            // The after-call hook is returned even beside an error; hook 1 reads `refuse` at this
            // point, after its own "before1" event has been added.
            return {after, i == 1 ? r->refuse : platform::Error()};
          });
    }
  });
}

// Records hook events for as long as the object lives. Registration comes before the pointer is
// stored and is harmless when repeated, so a test needs no other set-up.
struct recording {
  recording() {
    RegisterRecordingHooks();
    g_recorder.store(&r);
  }
  // Clears the pointer before `r` is destroyed, as the destructor's body runs ahead of the
  // members' own destruction; later calls then find no recorder.
  ~recording() { g_recorder.store(nullptr); }
  hookRecorder r;
};

// The descriptor borrows `req` and `reply`, so both must live until the call has returned.
ClientCallDesc EchoDesc(const std::string& method, const rpctest::EchoRequest* req,
                        rpctest::EchoResponse* reply) {
  ClientCallDesc d;
  d.MethodName = method;
  d.Request = req;
  d.Reply = reply;
  return d;
}

// ---- Misuse.

TEST(ClientDeathTest, MisuseEndsTheProcess) {
  // In this style the death test runs the test binary afresh for the child instead of going on
  // from a bare fork, which matters in a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rpctest::EchoRequest req;
  rpctest::EchoResponse reply;
  EXPECT_DEATH(
      {
        Client c;
        (void)c.InternalCall(platform::Background(), EchoDesc("/TestService.Echo", &req, &reply));
      },
      "rpc: Call.InternalCall with uninitialized Client");
  EXPECT_DEATH(
      {
        Client c;
        c.ClientInit(nullptr, nullptr);
      },
      "rpc: Client initialized with nil connection");
  // The first initOptions marks the call as used, and the second one finds the mark and ends the
  // process. No channel is needed to get that far.
  EXPECT_DEATH(
      {
        auto call = std::make_shared<Call>();
        call->ClientInit(nullptr, platform::Background());
        (void)internal::initOptions(call, {});
        (void)internal::initOptions(call, {});
      },
      "rpc: do not reuse rpc.Calls; use a new Call each time");
}

// ---- The client handle.

TEST(ClientTest, ServiceNamesAndTheCallHook) {
  channel ch("");
  ServiceDesc sd;
  sd.ServiceName = "Svc";
  Client c = ch.client(&sd);
  EXPECT_EQ(c.serviceName, "Svc");
  EXPECT_EQ(c.monitoringName, "Svc");
  // The suffix is joined with an underscore and touches the monitoring name alone: "Svc" and
  // "canary" give "Svc_canary", while the service name stays "Svc".
  c.SetServiceNameSuffix("canary");
  EXPECT_EQ(c.monitoringName, "Svc_canary");
  // A new service name keeps the suffix set earlier, so the monitoring name is built again as
  // "Other_canary".
  c.SetServiceName("Other");
  EXPECT_EQ(c.serviceName, "Other");
  EXPECT_EQ(c.monitoringName, "Other_canary");

  // A call hook takes the call as it stands, with the method moved to the
  // client's service name.
  std::string seen;
  // What the hook returns reaches the caller of InternalCall as it is, here a null call and the
  // error. That is why a null request and reply are enough for this call.
  c.SetCallHook([&](const platform::ContextPtr&, const ClientCallDesc& d) {
    seen = d.MethodName;
    return std::pair<CallRef, platform::Error>{nullptr, platform::NewError("hooked")};
  });
  auto [call, err] =
      c.InternalCall(platform::Background(), EchoDesc("/Svc.Echo", nullptr, nullptr));
  // The call was made as "/Svc.Echo"; the service part is replaced by the name set above and the
  // method part is kept.
  EXPECT_EQ(seen, "/Other.Echo");
  EXPECT_EQ(call, nullptr);
  EXPECT_EQ(err.message(), "hooked");
}

// ---- Preparing a call.

MethodDesc PlainMethod(double deadline = 0, bool failFast = false, bool failFastSet = false) {
  MethodDesc m;
  m.MethodName = "M";
  m.ArgumentType = &rpctest::EchoRequest::default_instance();
  m.ResultType = &rpctest::EchoResponse::default_instance();
  // The value counts only together with its bit in OptionalFields, so a deadline of 0 leaves the
  // method without one.
  if (deadline > 0) {
    m.Deadline = deadline;
    m.OptionalFields |= kMethodDeadline;
  }
  // `failFastSet` tells a method that says false from one that says nothing; `failFast` has no
  // effect without it.
  if (failFastSet) {
    m.FailFast = failFast;
    m.OptionalFields |= kMethodFailFast;
  }
  m.Init();
  return m;
}

// Runs startUsing and then initReq on a call put together by hand, so that timeout, timer, context
// and header can be checked without sending anything.
TEST(ClientStartUsingTest, TimeoutsDeadlinesAndFailFast) {
  struct row {
    const char* name;
    double methodDeadline;  // seconds, 0: none
    platform::Duration channelTimeout;
    platform::Duration parentDeadline;  // 0: none
    bool methodFailFast;
    failFastOption user;
    // Expected.
    platform::Duration timeout;
    // Whether startUsing arms a timer of its own. When the parent's deadline is the earlier end,
    // the parent context already ends the call and no timer is needed.
    bool timer;
    bool failFast;
  };
  const platform::Duration none{0};
  // In the first row the channel's 1 s replaces the method's 5 s. In the third the parent has 2 s
  // left, less than the method's 5 s, so 2 s is announced and no timer is set. In the last two the
  // caller's choice beats the method's, once in each direction.
  const row rows[] = {
      {"channel timeout wins over the method's", 5, seconds(1), none, false, kFailFastUnset,
       seconds(1), true, false},
      {"the method's deadline", 5, none, none, false, kFailFastUnset, seconds(5), true, false},
      {"a parent deadline sets no timer", 5, none, seconds(2), false, kFailFastUnset, seconds(2),
       false, false},
      {"no deadline at all", 0, none, none, false, kFailFastUnset, none, false, false},
      {"a fail-fast method", 0, none, none, true, kFailFastUnset, none, false, true},
      {"userFailFast 1 overrides the method", 0, none, none, true, kFailFastFalse, none, false,
       false},
      {"userFailFast 2 on a plain method", 0, none, none, false, kFailFastTrue, none, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    channel ch("", "", r.channelTimeout);
    MethodDesc md = PlainMethod(r.methodDeadline, r.methodFailFast, true);
    platform::ContextPtr parent = platform::Background();
    // A function that does nothing stands in when the row has no parent deadline, so the cleanup
    // at the end of the loop need not ask.
    platform::CancelFunc cancel = [] {};
    if (r.parentDeadline != none)
      std::tie(parent, cancel) = platform::WithTimeout(parent, r.parentDeadline);
    auto call = std::make_shared<Call>();
    // These assignments supply what startUsing needs: channel, parent context, method name and
    // descriptor. The call holds a plain pointer to the channel, and `ch` is declared first so
    // that it is destroyed after the call.
    call->client = ch.cc.get();
    call->ClientInit(nullptr, parent);
    call->setMethod("/S.M");
    call->md = &md;
    call->userFailFast = r.user;
    rpctest::EchoRequest req;
    rpctest::EchoResponse reply;
    // Taken before startUsing, so the distance to the context's deadline may exceed the timeout by
    // the time spent in between; the check below allows 200 ms for that.
    auto before = std::chrono::steady_clock::now();
    auto [timeout, err] = internal::startUsing(call, &req, false, &reply, {});
    ASSERT_FALSE(err) << err.message();
    // A parent's deadline comes back as what is left of it.
    EXPECT_LE(timeout, r.timeout);
    // With a parent of 2 s any result from 1.8 s to 2 s passes, as some of the parent's time is
    // gone by now.
    EXPECT_GE(timeout, r.timeout - milliseconds(200));
    EXPECT_EQ(static_cast<bool>(call->deadlineTimer), r.timer);
    EXPECT_EQ(call->failFast, r.failFast);
    auto d = call->ctx->Deadline();
    EXPECT_EQ(d.has_value(), r.timeout != none);
    if (d) {
      EXPECT_LE(*d - before, r.timeout + milliseconds(200));
    }
    ASSERT_FALSE(internal::initReq(call, timeout));
    // The header carries the timeout in seconds, 0 when there is none. The tolerance of 0.2 s is
    // the same 200 ms as above.
    EXPECT_NEAR(call->req->deadline(), std::chrono::duration<double>(r.timeout).count(), 0.2);
    EXPECT_EQ(call->req->method(), "/S.M");
    // This call never runs to an end that would stop its timer, so the test stops it before the
    // call and its channel go away.
    if (call->deadlineTimer) {
      EXPECT_TRUE(call->deadlineTimer.Stop());
    }
    cancel();
  }
}

// Each row makes a call that must fail on the client before anything is sent. The error has to
// come from InternalCall itself and also show up in the hooks.
TEST(ClientStartUsingTest, ShapeAndSecurityMismatchesAreClientErrors) {
  Secret();
  RegisterRecordingHooks();
  // Both descriptors are fail-fast, so a row that wrongly got past the checks would fail at once
  // instead of waiting for a backend that does not exist.
  MethodDesc legacy = PlainMethod(0, true, true);
  legacy.StreamType = &rpctest::EchoResponse::default_instance();
  // As with the other optional fields, the stream type is set together with its bit; without the
  // bit the method would not be marked as a legacy stream.
  legacy.OptionalFields |= kMethodStreamType;
  MethodDesc plain = PlainMethod(0, true, true);
  auto encExt = std::make_shared<status::MessageSet>();

  struct row {
    const char* name;
    const MethodDesc* md;
    bool stream;
    std::vector<CallOptionRef> opts;
    // The error as Text prints it: the status code, a space and the message.
    std::string want;
  };
  const std::vector<row> rows = {
      {"a legacy stream without channel", &legacy, false, {}, "2 method /S.M requires streaming"},
      {"a channel for a plain method", &plain, true, {}, "2 method /S.M cannot stream"},
      {"encryption demanded on an insecure channel",
       &plain,
       false,
       {Before([](Call* c) {
         c->forceEncrypt = true;
         return platform::Error();
       })},
       "2 cannot encrypt on insecure connection"},
      {"encrypted extensions on an unsigned call",
       &plain,
       false,
       {Before([encExt](Call* c) {
         c->EncryptedReqExt = encExt;
         return platform::Error();
       })},
       "2 cannot use encrypted extensions on insecure channel"},
      {"an option's before fails",
       &plain,
       false,
       {Before([](Call*) { return platform::NewError("option says no"); })},
       "2 option says no"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh recorder for each row, so the list compared below starts empty.
    recording rec;
    channel ch("");
    Client c = ch.client(nullptr);
    rpctest::EchoRequest req;
    rpctest::EchoResponse reply;
    ClientCallDesc d = EchoDesc("/S.M", &req, &reply);
    // Giving the descriptor directly spares a lookup by name, which "/S.M" would need a registered
    // service for.
    d.MethodDesc = r.md;
    if (r.stream) d.Stream = std::make_shared<StreamChan>(0);
    d.CallOptions = r.opts;
    auto [call, err] = c.InternalCall(platform::Background(), d);
    // A fail-fast send on a channel without backends would have failed
    // UNREACHABLE: nothing was attempted.
    EXPECT_EQ(Text(err), r.want);
    // The before-call hooks ran (they see the error) and so did their
    // after-call hooks, in reverse.
    EXPECT_THAT(rec.r.get(), ElementsAre("before1 S M", "before2 S M", "after2 " + r.want.substr(2),
                                         "after1 " + r.want.substr(2)));
    // The stream is closed even though the call ended before sending; otherwise a reader looping
    // on Recv would wait for good.
    if (d.Stream) {
      EXPECT_TRUE(d.Stream->Closed());
    }
  }
}

// An unknown method fails at the descriptor lookup, which comes before the options and the hooks:
// neither the option's `before` nor a recording hook may have run.
TEST(ClientStartUsingTest, AnUnknownMethodRunsNoHook) {
  Secret();
  recording rec;
  channel ch("");
  Client c = ch.client();
  rpctest::EchoRequest req;
  rpctest::EchoResponse reply;
  ClientCallDesc d = EchoDesc("/TestService.Missing", &req, &reply);
  bool optionRan = false;
  d.CallOptions = {Before([&](Call*) {
    optionRan = true;
    return platform::Error();
  })};
  auto [call, err] = c.InternalCall(platform::Background(), d);
  EXPECT_EQ(Text(err), "2 unknown method /TestService.Missing");
  EXPECT_TRUE(rec.r.get().empty());
  EXPECT_FALSE(optionRan);
}

// ---- Cancels.

TEST(ClientCancelTest, OnlyTheFirstCancelCounts) {
  channel ch("");
  auto call = std::make_shared<Call>();
  call->client = ch.cc.get();
  call->ClientInit(nullptr, platform::Background());
  // cancelRequest wakes the call through this queue, so a call built by hand needs one.
  call->eventQueue = std::make_shared<eventQueue<clientEventRef>>();
  auto first =
      std::make_shared<status::Status>(rpcstatus::RPCSpace(), rpcstatus::kCancelled, "first");
  auto second =
      std::make_shared<status::Status>(rpcstatus::RPCSpace(), rpcstatus::kError, "second");
  internal::cancelRequest(call, first);
  internal::cancelRequest(call, second);
  // The marker goes in after both cancels. If the second cancel had queued an event, it would come
  // out ahead of the marker, so popping twice settles the matter without waiting on an empty
  // queue.
  auto marker = std::make_shared<clientEvent>();
  call->eventQueue->push(marker);
  clientEventRef ev = call->eventQueue->pop();
  EXPECT_EQ(ev->kind, kEventCancel);
  EXPECT_EQ(ev->status, first);
  EXPECT_EQ(call->eventQueue->pop(), marker);
  // The stored status is still the first one, as the second cancel must not overwrite it.
  EXPECT_EQ(call->cancelStatus.Load(), first);
}

// A cancel and a deadline keep their own codes, 6 and 4, and the plain context text. Another error
// gets code 2 and is wrapped in a message that names it as unexpected.
TEST(ClientCancelTest, StreamSenderStatuses) {
  struct row {
    platform::Error err;
    std::string want;
  };
  const row rows[] = {
      {platform::ErrCanceled(), "6 context canceled"},
      {platform::ErrDeadlineExceeded(), "4 context deadline exceeded"},
      {platform::NewError("odd"), "2 unexpected Context.Err(): odd"},
  };
  for (const row& r : rows) {
    status::StatusPtr st = internal::streamSenderStatus(r.err);
    EXPECT_EQ(platform::Sprintf("%d %s", st->code, st->msg), r.want);
  }
}

// ---- The link a traced caller's trace gets.

TEST(ClientTest, CallLinkRendersThroughTheSafeTemplate) {
  // The same title comes back in two forms: plain through String, and escaped through HTML, where
  // "<b>" must not become a tag. The id is written in decimal.
  auto link = internal::newCallLink("Echo<b>", 255);
  EXPECT_EQ(link->String(), "Echo<b>");
  auto html = link->HTML();
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->str(), "<a href=\"/requestz?rid=255&exp=1\">Echo&lt;b&gt;</a>");
}

// ---- Whole calls against the test server.

TEST(ClientCallTest, ADescriptorFromTheRegistry) {
  // Neither the client nor the call is given a descriptor here, so the method has to be found by
  // its name among the registered services.
  testServer srv;
  channel ch(srv.addr);
  Client c = ch.client(nullptr);
  rpctest::EchoRequest req;
  req.set_text("hello");
  rpctest::EchoResponse reply;
  auto [call, err] =
      c.InternalCall(platform::Background(), EchoDesc("/TestService.Echo", &req, &reply));
  EXPECT_EQ(Text(err), "OK");
  EXPECT_EQ(reply.text(), "hello");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Method(), "/TestService.Echo");
  EXPECT_NE(call->id, 0u);
}

TEST(ClientCallTest, AnEndedCallerContextSendsNothing) {
  testServer srv;
  channel ch(srv.addr);
  Client c = ch.client();
  auto [cancelled, cancel] = platform::WithCancel(platform::Background());
  cancel();
  auto [expired, cancel2] = platform::WithTimeout(platform::Background(), milliseconds(1));
  // Waits until the 1 ms timeout has really passed; without this the second row could start with a
  // live context.
  expired->Wait();
  struct row {
    platform::ContextPtr ctx;
    std::string want;
  };
  for (const row& r :
       {row{cancelled, "6 context canceled"}, row{expired, "4 context deadline exceeded"}}) {
    rpctest::EchoRequest req;
    rpctest::EchoResponse reply;
    auto [call, err] = c.InternalCall(r.ctx, EchoDesc("/TestService.Echo", &req, &reply));
    EXPECT_EQ(Text(err), r.want);
  }
  // A live call afterwards is the first request the server sees.
  rpctest::EchoRequest req;
  rpctest::EchoResponse reply;
  auto [call, err] =
      c.InternalCall(platform::Background(), EchoDesc("/TestService.Echo", &req, &reply));
  EXPECT_EQ(Text(err), "OK");
  // Three calls were made and one request arrived, so the two with an ended context sent nothing.
  EXPECT_EQ(srv.Count(0), 1);
  cancel2();
}

// The channel's own timeout of 300 ms ends the call, and the server must be told so by a cancel
// frame.
TEST(ClientCallTest, TheDeadlineTimerCancelsOnTheServer) {
  testServer srv;
  channel ch(srv.addr, "", milliseconds(300));
  Client c = ch.client();
  rpctest::EchoRequest req;
  rpctest::WaitResponse reply;
  ClientCallDesc d;
  d.MethodName = "/TestService.Wait";
  d.Request = &req;
  d.Reply = &reply;
  auto start = std::chrono::steady_clock::now();
  auto [call, err] = c.InternalCall(platform::Background(), d);
  // The status set by the timer has code 4 and an empty message, unlike a parent's deadline, which
  // gives "context deadline exceeded". The text shows which of the two ended the call.
  EXPECT_EQ(Text(err), "4 ");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  // The cancel frame may arrive after the client has returned, so the server's count is polled
  // rather than read once.
  EXPECT_TRUE(Eventually([&] { return srv.Count(2) == 1; }));
}

// One long call and no other traffic: the server's keep-alives are what the
// client reads, so the connection outlives several failure-detection delays
// and the call is sent once.
TEST(ClientCallTest, ALongCallOutlivesTheFailureDetectionDelay) {
  // The delay is 4000 ms and the call lasts 11 s, so two whole delays, ending at 4 s and 8 s, pass
  // while the client sends nothing new.
  testServer srv({"-hasfdd", "-fddms=4000"});
  channel ch(srv.addr, "", seconds(11));
  Client c = ch.client();
  rpctest::EchoRequest req;
  rpctest::WaitResponse reply;
  ClientCallDesc d;
  d.MethodName = "/TestService.Wait";
  d.Request = &req;
  d.Reply = &reply;
  auto [call, err] = c.InternalCall(platform::Background(), d);
  EXPECT_EQ(Text(err), "4 ");
  // One run and one request together show that the call was not sent again on a second connection.
  EXPECT_EQ(srv.Count("runs_Wait"), 1);
  EXPECT_EQ(srv.Count(RPC_Request::REQUEST), 1) << "the call was sent again";
}

TEST(ClientCallTest, TwoCancelsSendOneCancelFrame) {
  testServer srv;
  channel ch(srv.addr);
  Client c = ch.client();
  rpctest::EchoRequest req;
  rpctest::WaitResponse reply;
  ClientCallDesc d;
  d.MethodName = "/TestService.Wait";
  d.Request = &req;
  d.Reply = &reply;
  // Room for one call lets the option's TrySend succeed on the calling thread even when the other
  // thread is not yet receiving.
  std::shared_ptr<platform::Chan<CallRef>> started = platform::make_chan<CallRef>(1);
  d.CallOptions = {Before([started](Call* call) {
    // Hands over a counted reference, so the call stays alive while the other thread cancels it.
    started->TrySend(call->shared_from_this());
    return platform::Error();
  })};
  std::thread canceller([&] {
    std::optional<CallRef> call = started->Recv();
    ASSERT_TRUE(call && *call);
    // Waits for the request to arrive, since a cancel before the send would leave no frame to
    // count.
    ASSERT_TRUE(Eventually([&] { return srv.Count(0) == 1; }));
    internal::cancelRequest(*call, std::make_shared<status::Status>(
                                       rpcstatus::RPCSpace(), rpcstatus::kCancelled, "first"));
    internal::cancelRequest(*call, std::make_shared<status::Status>(rpcstatus::RPCSpace(),
                                                                    rpcstatus::kError, "second"));
  });
  auto [call, err] = c.InternalCall(platform::Background(), d);
  canceller.join();
  EXPECT_EQ(Text(err), "6 first");
  EXPECT_TRUE(Eventually([&] { return srv.Count(2) >= 1; }));
  // After the first cancel frame a second one gets 300 ms to appear; only then does a count of
  // exactly one mean anything.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(srv.Count(2), 1);
}

TEST(ClientCallTest, WaitingForABackend) {
  Secret();
  channel ch("");
  Client c = ch.client();
  rpctest::EchoRequest req;
  rpctest::EchoResponse reply;
  {
    // Cancelled while waiting: the cancel status, and no connection to send
    // a cancel frame on.
    auto [ctx, cancel] = platform::WithCancel(platform::Background());
    // The binding is copied by an init-capture because a C++17 lambda cannot capture a structured
    // binding by its name.
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(milliseconds(100));
      cancel();
    });
    auto [call, err] = c.InternalCall(ctx, EchoDesc("/TestService.Echo", &req, &reply));
    t.join();
    EXPECT_EQ(Text(err), "6 context canceled");
  }
  // A fail-fast method fails at once; userFailFast 1 makes it wait.
  MethodDesc ff = PlainMethod(0, true, true);
  ff.MethodName = "Echo";
  ClientCallDesc d = EchoDesc("/TestService.Echo", &req, &reply);
  // This descriptor is used in place of the registered one for Echo, which is how the same method
  // becomes fail-fast here.
  d.MethodDesc = &ff;
  {
    auto [call, err] = c.InternalCall(platform::Background(), d);
    EXPECT_EQ(Text(err), "5 no connections available");
  }
  {
    // The option's `before` changes the call's own setting, which works because startUsing settles
    // fail-fast after the options have run.
    d.CallOptions = {Before([](Call* call) {
      call->userFailFast = kFailFastFalse;
      return platform::Error();
    })};
    // No backend will ever turn up, so the 300 ms of the parent context are what ends the wait.
    // The message checked below is therefore the context's.
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), milliseconds(300));
    auto [call, err] = c.InternalCall(ctx, d);
    EXPECT_EQ(Text(err), "4 context deadline exceeded");
    cancel();
  }
}

TEST(ClientCallTest, LegacyStreamingDeliversInOrder) {
  testServer srv;
  channel ch(srv.addr);
  Client c = ch.client();
  rpctest::EchoRequest req;
  req.set_text("s");
  // With a count of 2 and the text "s" the server streams the indices 0 and 1, which the reader
  // below writes down as "s0" and "s1".
  req.set_count(2);
  rpctest::EchoResponse reply;
  ClientCallDesc d = EchoDesc("/TestService.Stream", &req, &reply);
  // A channel without a buffer hands each message straight to a receiver, so the reader needs its
  // own thread while InternalCall occupies this one.
  d.Stream = std::make_shared<StreamChan>(0);
  std::vector<std::string> got;
  std::thread reader([&] {
    // Recv returns an empty value once the channel is closed, which ends the loop.
    while (auto m = d.Stream->Recv()) {
      auto* r = dynamic_cast<rpctest::EchoResponse*>(m->get());
      // A message of another type is recorded as text, so the comparison fails with a readable
      // list instead of a null pointer being used.
      got.push_back(r ? platform::Sprintf("%s%d", r->text(), r->index()) : "not an EchoResponse");
    }
  });
  auto [call, err] = c.InternalCall(platform::Background(), d);
  // `got` has no lock: the reader writes it until it ends, and this thread reads it after the
  // join.
  reader.join();  // the channel is closed after the call
  EXPECT_EQ(Text(err), "OK");
  EXPECT_THAT(got, ElementsAre("s0", "s1"));
  EXPECT_EQ(reply.text(), "done");
  // The reply proper is separate from the streamed messages and holds the server's closing answer.
  EXPECT_EQ(reply.index(), 2);
}

TEST(ClientCallTest, AParentCancelEndsTheStreamSender) {
  testServer srv;
  channel ch(srv.addr);
  Client c = ch.client();
  rpctest::EchoRequest req;
  req.set_count(2);
  rpctest::EchoResponse reply;
  ClientCallDesc d = EchoDesc("/TestService.Stream", &req, &reply);
  d.Stream = std::make_shared<StreamChan>(0);
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  // Nobody reads the stream: the sender waits with the first message until
  // the parent ends.
  std::thread t([&, cancel = cancel] {
    ASSERT_TRUE(Eventually([&] { return srv.Count(0) == 1; }));
    // Gives the first streamed message time to reach the client, so that the cancel meets a sender
    // already waiting for a receiver.
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  auto [call, err] = c.InternalCall(ctx, d);
  t.join();
  EXPECT_EQ(Text(err), "6 context canceled");
  EXPECT_TRUE(d.Stream->Closed());
  // The message the sender was waiting with is dropped, not left behind in the channel.
  EXPECT_FALSE(d.Stream->TryRecv().has_value());
}

TEST(ClientCallTest, HooksAroundACall) {
  testServer srv;
  channel ch(srv.addr, "loopback_test");
  Client c = ch.client();
  rpctest::EchoRequest req;
  req.set_text("x");
  rpctest::EchoResponse reply;
  {
    // The inner scope ends this recording before the next one starts; two at once would share the
    // single recorder pointer.
    recording rec;
    ClientCallDesc d = EchoDesc("/TestService.Echo", &req, &reply);
    for (const char* name : {"A", "B"}) {
      auto o = std::make_shared<funcOption>();
      // The recorder is captured by reference and the name by value, since `name` changes with
      // each turn of the loop.
      o->b = [&rec, name](Call*) {
        rec.r.add(std::string(name) + ".before");
        return platform::Error();
      };
      o->a = [&rec, name](Call*) { rec.r.add(std::string(name) + ".after"); };
      d.CallOptions.push_back(o);
    }
    auto [call, err] = c.InternalCall(platform::Background(), d);
    EXPECT_EQ(Text(err), "OK");
    // The options' `before` run in the order given, then the before-call hooks, then the pre-send
    // hook once the peer is known. Afterwards the options' `after` keep their order, while the
    // after-call hooks run in reverse.
    EXPECT_THAT(rec.r.get(), ElementsAre("A.before", "B.before", "before1 TestService Echo",
                                         "before2 TestService Echo", "presend test-server",
                                         "A.after", "B.after", "after2 OK", "after1 OK"));
  }
  {
    // A before-call hook's error ends the call before anything is sent.
    recording rec;
    // Set before the call, as hook 1 reads it without the lock.
    rec.r.refuse = platform::NewError("hook refuses");
    auto [call, err] =
        c.InternalCall(platform::Background(), EchoDesc("/TestService.Echo", &req, &reply));
    EXPECT_EQ(err.message(), "hook refuses");
    EXPECT_EQ(Text(call->Err()), "2 hook refuses");
    // The single request is the one from the first half of the test; the refused call added none.
    EXPECT_EQ(srv.Count(0), 1);
  }
}

// An incoming call as service code sees it; keeps what is logged to it.
class fakeInbound : public InboundCall {
 public:
  bool Encrypted() const override { return false; }
  std::shared_ptr<status::MessageSet> EncryptedReqExt() const override { return nullptr; }
  // A fixed id of 1 that counts as present; the test relies on it nowhere else.
  std::pair<uint64_t, bool> ID() const override { return {1, true}; }
  rpctypes::CallInfo Info() const override { return {}; }
  // Keeps the entry under the lock instead of rendering it, so the test can ask for its text and
  // its markup later.
  void LazyLog(std::shared_ptr<requestz::EventValue> v, bool) override {
    std::lock_guard<std::mutex> l(mu);
    logged.push_back(std::move(v));
  }
  std::pair<std::optional<rpctypes::NetAddr>, bool> LocalAddr() const override { return {}; }
  std::string Method() const override { return "/Front.Door"; }
  void ModifyRespExt(const std::function<void(status::MessageSet*)>&) override {}
  std::pair<std::optional<rpctypes::NetAddr>, bool> RemoteAddr() const override { return {}; }
  rpctypes::Peer RemotePeer() const override { return {}; }
  std::shared_ptr<status::MessageSet> ReqExt() const override { return nullptr; }
  uint64_t SchedulingHash() const override { return 0; }
  bool Signed() const override { return false; }

  std::mutex mu;
  std::vector<std::shared_ptr<requestz::EventValue>> logged;

 protected:
  void tracef(std::string) override {}
};

TEST(ClientCallTest, ATracedCallersTraceLinksToTheCall) {
  testServer srv;
  channel ch(srv.addr);
  Client c = ch.client();
  for (bool traced : {true, false}) {
    SCOPED_TRACE(traced ? "traced" : "not traced");
    auto in = std::make_shared<fakeInbound>();
    auto span = std::make_shared<trace::Span>();
    span->Start(nullptr, trace::kServer, "Front.Door");
    // The two turns differ only in this mask, so the sampled bit decides whether the caller's
    // trace gets an entry.
    span->Mask.store(traced ? trace::kSampled : 0);
    // The value is converted to an InboundCallRef first, because a std::any gives its content back
    // only under the exact type stored; a pointer to fakeInbound would not be found.
    platform::ContextPtr ctx =
        platform::WithValue(platform::Background(), InboundCallKey(), std::any(InboundCallRef(in)));
    ctx = platform::WithValue(ctx, &tracekey::TraceContextKey(), span);
    rpctest::EchoRequest req;
    rpctest::EchoResponse reply;
    auto [call, err] = c.InternalCall(ctx, EchoDesc("/TestService.Echo", &req, &reply));
    EXPECT_EQ(Text(err), "OK");
    std::lock_guard<std::mutex> l(in->mu);
    if (!traced) {
      EXPECT_TRUE(in->logged.empty());
      continue;
    }
    ASSERT_EQ(in->logged.size(), 1u);
    // The title is the method alone, without its service.
    EXPECT_EQ(in->logged[0]->String(), "Echo");
    auto html = in->logged[0]->HTML();
    ASSERT_TRUE(html.has_value());
    // The link carries the id given to this call, which is not known before it has run, so the
    // expected text is built from the call itself.
    EXPECT_EQ(html->str(),
              platform::Sprintf("<a href=\"/requestz?rid=%d&exp=1\">Echo</a>", call->id));
    // The call's span is a child of the caller's.
    EXPECT_EQ(call->span->TraceID, span->TraceID);
  }
}

// The server refuses both calls, but only the first refusal may raise the method's level and write
// the log line. The raise lives in the descriptor, so it must still hold for the second call.
TEST(ClientCallTest, InsufficientSecurityRaisesTheMethodOnce) {
  testServer srv;
  channel ch(srv.addr, "loopback_test");
  Client c = ch.client();
  ServiceDesc* sd = LookupServiceDesc("TestService");
  ASSERT_TRUE(sd);
  MethodDesc* md = nullptr;
  // Iterates by reference because the address of the element is kept; a copy would be gone after
  // the loop.
  for (MethodDesc& m : sd->Methods) {
    if (m.MethodName == testservice::kNeedSecurity) md = &m;
  }
  ASSERT_TRUE(md);
  // The descriptor is shared by the whole process, so the level is reset here and again at the
  // end, whatever order the tests run in.
  md->securityState.store(secState::NONE);
  rpctest::EchoRequest req;
  // A level high enough that the server refuses even the encrypted second call, which makes the
  // same error come back with the method already raised.
  req.set_needed_level(3);
  rpctest::EchoResponse reply;
  const char* kLine =
      "Upgraded the security level of /TestService.NeedSecurity to "
      "PRIVACY_AND_INTEGRITY (2) in response to error ";
  {
    ::zb::testutil::LogCapture logs;
    auto [call, err] =
        c.InternalCall(platform::Background(), EchoDesc("/TestService.NeedSecurity", &req, &reply));
    EXPECT_EQ(Text(err), "15 needs better security");
    EXPECT_FALSE(call->encrypted);
    auto lines = logs.Matching("Upgraded the security level");
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // line begins with the error mark and the text.
    EXPECT_EQ(lines[0].rfind(std::string("E ") + kLine, 0), 0u) << lines[0];
    EXPECT_THAT(lines[0], HasSubstr(".  Please rebuild this program with the latest protos."));
  }
  EXPECT_EQ(md->securityState.load(), secState::PRIVACY_AND_INTEGRITY);
  {
    // The next call starts encrypted, and the same error raises nothing.
    ::zb::testutil::LogCapture logs;
    auto [call, err] =
        c.InternalCall(platform::Background(), EchoDesc("/TestService.NeedSecurity", &req, &reply));
    EXPECT_EQ(Text(err), "15 needs better security");
    EXPECT_TRUE(call->encrypted);
    EXPECT_TRUE(logs.Matching("Upgraded the security level").empty());
  }
  md->securityState.store(secState::NONE);
}

}  // namespace
}  // namespace zb::rpc
