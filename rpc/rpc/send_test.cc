// The send path of client calls against the test server in a process of its
// own: calls are driven here by a small event loop of the test's own, so
// that every step of the send path is seen without the rest of the call
// flow.
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/rpcstatus/rpcstatus.h"
#include "env/proxied/proxied.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "observe/aclreg/aclreg.h"
#include "platform/context.h"
#include "platform/fmt.h"
#include "platform/net.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/testservice.h"
#include "rpctest/testservice.pb.h"
#include "testing/logcapture.h"

namespace zb::rpc {
namespace testservice = ::zb::rpctesting::testservice;
namespace loopbacktest = ::zb::rpctesting::loopbacktest;
namespace twoprocess = ::zb::rpctesting::twoprocess;
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- Fixtures.

using twoprocess::Eventually;
using twoprocess::Secret;
using twoprocess::TestMethod;
using testServer = twoprocess::serverProcess;

// What the call hooks saw, by call id.
struct hookLog {
  // Guards the map, because hooks add to it from whichever thread drives a call while a test may
  // be reading.
  std::mutex mu;
  std::map<uint64_t, std::vector<hookEvent>> events;
  // Returns a copy, so the caller can compare it while other calls are still logging. An id
  // without events gives an empty list.
  std::vector<hookEvent> Of(uint64_t id) {
    std::lock_guard<std::mutex> l(mu);
    return events[id];
  }
};
// The static initializer registers the hook once per process, however many channels are made. The
// log is shared by all tests, which is why call ids must not repeat.
hookLog& Hooks() {
  static hookLog* h = [] {
    auto* h = new hookLog;
    AddCallHook([h](hookEvent ev, Call* c, const rpctrace::Payload&) {
      std::lock_guard<std::mutex> l(h->mu);
      h->events[c->id].push_back(ev);
    });
    return h;
  }();
  return *h;
}

// A channel of the test's, with the call hooks registered first.
struct channel : twoprocess::channel {
  explicit channel(const std::string& addr, const std::string& security = "")
      : twoprocess::channel(addr, security) {
    Hooks();
  }
  bool WaitUp() {
    return Eventually([&] {
      std::lock_guard<std::mutex> l(cc->mu);
      return cc->balancerUp > 0;
    });
  }
  // Null when the channel has no entry for its address. Tests compare the result with an earlier
  // one to see a connection replaced; holding the old shared pointer keeps its memory from being
  // reused, so a different pointer does mean a different connection.
  std::shared_ptr<netAddrConn> Current() {
    std::lock_guard<std::mutex> l(cc->mu);
    auto it = cc->infos.find(cc->addr);
    return it == cc->infos.end() ? nullptr : it->second->nc;
  }
  // Counts the balancer's log lines that begin with "Put ". A call that is bound to a backend and
  // released once adds one.
  int Puts() {
    int n = 0;
    for (const std::string& c : balancer->Calls()) n += c.rfind("Put ", 0) == 0;
    return n;
  }
};

// Counts up across the whole process, which keeps the entries in the shared hook log apart from
// test to test.
std::atomic<uint64_t> g_nextID{0x5e00};

struct callSpec {
  std::string method = std::string(testservice::kEcho);
  const MethodDesc* md = nullptr;  // the test service's when none
  std::string text;
  int32_t count = 0;  // Stream
  // With this default a call ends at its first failed attempt; tests of the resend rule turn it
  // off.
  bool failFast = true;
  bool sign = false;
  bool encrypt = false;
  platform::ContextPtr ctx;
  std::function<void(rpctest::EchoRequest&)> edit;
};

// Fills in by hand the fields the send path reads, so a test can call sendRPC or handleResponse
// directly. The call keeps a bare pointer to the channel's ClientConn, so the channel has to
// outlive it.
CallRef NewCall(channel& ch, const callSpec& s) {
  auto c = std::make_shared<Call>();
  platform::ContextPtr ctx = s.ctx ? s.ctx : platform::Background();
  c->ClientInit(nullptr, ctx);
  c->parentCtx = ctx;
  c->client = ch.cc.get();
  c->id = ++g_nextID;
  // The short name: the server reads "/S.M" up to the first dot.
  c->service = "TestService";
  c->methodName = s.method;
  c->md = s.md ? s.md : TestMethod(s.method);
  c->failFast = s.failFast;
  // Encryption implies signing here, so a row that asks only for encryption still yields a call
  // that needs both.
  c->signed_ = s.sign || s.encrypt;
  c->encrypted = s.encrypt;
  c->req = std::make_shared<RPC_Request>();
  c->req->set_type(RPC_Request::REQUEST);
  c->req->set_id(c->id);
  c->req->set_method("/" + c->service + "." + s.method);
  auto req = std::make_shared<rpctest::EchoRequest>();
  req->set_text(s.text);
  if (s.count) req->set_count(s.count);
  if (s.edit) s.edit(*req);
  c->args = req;
  // The reply type has to fit the method. Tests that answer a Wait call with a made-up
  // EchoResponse replace this reply first, as EchoReply casts without checking.
  if (s.method == testservice::kWait) {
    c->reply = std::make_shared<rpctest::WaitResponse>();
  } else {
    c->reply = std::make_shared<rpctest::EchoResponse>();
  }
  if (c->md && c->md->StreamType) {
    c->streaming = true;
    // The prototype belongs to the method descriptor, so the shared pointer gets a deleter that
    // does nothing.
    c->inter =
        std::shared_ptr<const google::protobuf::Message>(c->md->StreamType, [](const auto*) {});
    c->streamQueue =
        std::make_shared<protoMessageQueue<std::shared_ptr<google::protobuf::Message>>>();
  }
  c->eventQueue = std::make_shared<eventQueue<clientEventRef>>();
  c->atomicStarted.store(1);
  return c;
}

Params ParamsOf(const CallRef& c) {
  Params p;
  p.CallID = c->id;
  p.ProtoPackage = "rpctest";
  p.Service = c->service;
  p.Method = c->methodName;
  p.DialAddr = c->client->addr;
  p.Context = c->parentCtx;
  return p;
}

// The next event, or none after `limit`.
clientEventRef Pop(const CallRef& c, milliseconds limit = milliseconds(20000)) {
  // The queue's pop blocks without a limit, so it runs on a helper thread that shares ownership of
  // the queue and the results. When the limit passes, a null event is pushed to wake the helper.
  // The join then always returns, and Drive takes a null event as a timeout.
  auto got = std::make_shared<std::atomic<bool>>(false);
  auto ev = std::make_shared<clientEventRef>();
  auto q = c->eventQueue;
  std::thread t([q, got, ev] {
    *ev = q->pop();
    got->store(true);
  });
  if (!Eventually([&] { return got->load(); }, limit)) q->push(nullptr);
  t.join();
  return *ev;
}

struct outcome {
  status::StatusPtr st;
  // Entry i here and entry i of causes belong to the same resend. An attempt that is not followed
  // by another adds to neither, so both are at most sends - 1 long when Drive sends first.
  std::vector<platform::Duration> delays;  // before each resend
  std::vector<std::string> causes;         // the error each resend follows
  int sends = 0;
  bool timedOut = false;
};

// Gives the call's connection and backend back, as the end of a call does.
void Release(channel& ch, const CallRef& c) {
  netAddrConn* nc;
  {
    std::lock_guard<std::mutex> l(c->mu);
    nc = c->nc;
    // Cleared under the lock, as handleCallError does it. After an error that was already handled
    // this finds nothing, so the backend is not put back twice.
    c->nc = nullptr;
  }
  if (nc) {
    nc->removeCall(c);
    ch.cc->put(nc->addr, c.get());
  }
}

// The event loop of a call, as far as the send path is concerned: responses
// to handleResponse, call errors to handleCallError and the resend rule
// (delays recorded, not waited), until the call ends or `maxSends` attempts
// went out. Without `sendFirst` the call is already on the wire.
outcome Drive(channel& ch, const CallRef& c, int maxSends = 100, bool sendFirst = true) {
  outcome o;
  const Params p = ParamsOf(c);
  // A failure returned by sendRPC is queued as a call-error event, so failures found at once and
  // those reported later by the connection go through the same branch of the loop.
  auto send = [&] {
    o.sends++;
    if (auto st = ch.cc->sendRPC(c, p)) {
      auto ev = std::make_shared<clientEvent>();
      ev->kind = kEventCallError;
      {
        std::lock_guard<std::mutex> l(c->mu);
        // Null when no backend could be picked. The call's own connection is null then too, so the
        // comparison in the loop still accepts the event.
        ev->nc = c->nc;
      }
      ev->status = st;
      c->eventQueue->push(std::move(ev));
    }
  };
  if (sendFirst) send();
  int attempts = 0;
  for (;;) {
    clientEventRef ev = Pop(c);
    if (!ev) {
      o.timedOut = true;
      break;
    }
    netAddrConn* cur;
    {
      std::lock_guard<std::mutex> l(c->mu);
      cur = c->nc;
    }
    if (ev->kind == kEventResponse) {
      // An event from a connection the call has left is stale. A response owns a frame, which has
      // to be freed before it is skipped; a call error has none.
      if (ev->nc != cur) {
        freeEventFrame(ev);
        continue;
      }
      if (!handleResponse(c, ev->nc, ev)) break;
    } else if (ev->kind == kEventCallError) {
      if (ev->nc != cur) continue;
      ch.cc->handleCallError(c, ev->status);
      resendDecision d = decideResend(c, ev->nc, ev->status, &attempts);
      // The limit is tested after the decision, so with maxSends 11 the loop records 10 delays and
      // ends on the error of the eleventh attempt.
      if (d.end || o.sends >= maxSends) break;
      o.delays.push_back(d.delay);
      o.causes.push_back(ev->status ? status::String(ev->status.get()) : "OK");
      send();
    }
  }
  // Releases a call that ended on a response and is still bound. It comes before the lock below
  // because Release takes the same lock.
  Release(ch, c);
  std::lock_guard<std::mutex> l(c->mu);
  o.st = c->status;
  return o;
}

std::string Text(const status::StatusPtr& st) { return st ? status::String(st.get()) : "OK"; }
std::string Text(const platform::Error& e) { return e ? e.message() : "OK"; }

const rpctest::EchoResponse& EchoReply(const CallRef& c) {
  return static_cast<const rpctest::EchoResponse&>(*c->reply);
}

// ---- Unary calls.

TEST(SendTest, UnaryEchoAtEverySecurityLevelAndSize) {
  testServer server;
  // The last two rows protect the call itself; the second uses the secured channel with a call
  // that asks for nothing. Each channel carries an empty, a small and a 1 MiB text.
  struct row {
    std::string security;
    bool sign, encrypt;
  };
  const row rows[] = {
      {"", false, false},
      {"loopback_test", false, false},
      {"loopback_test", true, false},
      {"loopback_test", true, true},
  };
  for (const row& r : rows) {
    channel ch(server.addr, r.security);
    ASSERT_TRUE(ch.WaitUp());
    for (size_t size : {size_t{0}, size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(platform::Sprintf("security=%q sign=%t encrypt=%t size=%d", r.security, r.sign,
                                     r.encrypt, size));
      const std::string text(size, 'x');
      CallRef c = NewCall(ch, {.text = text, .sign = r.sign, .encrypt = r.encrypt});
      outcome o = Drive(ch, c);
      EXPECT_EQ(o.st, nullptr) << Text(o.st);
      EXPECT_EQ(o.sends, 1);
      EXPECT_EQ(EchoReply(c).text().size(), size);
      EXPECT_EQ(EchoReply(c).text(), text);
      // Strictly larger than the text even at size 0, since the header and framing count too. With
      // a single attempt wireOutBytes equals RequestLen.
      EXPECT_GT(c->RequestLen, static_cast<int64_t>(size));
      EXPECT_EQ(c->wireOutBytes, c->RequestLen);
      EXPECT_GT(c->wireInBytes, static_cast<int64_t>(size));
      EXPECT_GE(c->RespLen, static_cast<int64_t>(size));
      EXPECT_EQ(c->args, nullptr) << "a fail-fast call keeps no request";
      EXPECT_TRUE(c->remoteAddr.has_value());
      EXPECT_THAT(Hooks().Of(c->id),
                  ElementsAre(hookClientRequestSent, hookClientResponseReceived));
    }
    // One put for each of the three sizes: each call picks a backend once and gives it back once.
    EXPECT_EQ(ch.Puts(), 3);
  }
}

TEST(SendTest, ApplicationErrorIsTheCallsStatus) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  CallRef c = NewCall(ch, {.method = std::string(testservice::kFail)});
  outcome o = Drive(ch, c);
  ASSERT_NE(o.st, nullptr);
  EXPECT_EQ(Text(o.st), "APP::7: boom");
  EXPECT_EQ(rpcstatus::LegacyOfStatus(o.st.get()), rpcstatus::kLegacyAppError);
  EXPECT_EQ(Text(c->Err()), "APP::7: boom");
  // The error came in a response, so handleResponse returned false and the loop ended without
  // asking the resend rule.
  EXPECT_EQ(o.sends, 1) << "an answered call is never resent";
  EXPECT_THAT(Hooks().Of(c->id), ElementsAre(hookClientRequestSent, hookClientResponseReceived));
}

TEST(SendTest, PrivacyBoostEncryptsASignedCall) {
  // The send path reads the boost from the connection, so the predicate is in place before the
  // channel exists. It is process-wide and is removed again after the inner scope has destroyed
  // the channel.
  SetPrivacyBoostPredicate([](const ipaddress::IP&) { return true; });
  testServer server;
  {
    channel ch(server.addr, "loopback_test");
    ASSERT_TRUE(ch.WaitUp());
    CallRef c = NewCall(ch, {.text = "boosted", .sign = true});
    outcome o = Drive(ch, c);
    EXPECT_EQ(o.st, nullptr) << Text(o.st);
    EXPECT_TRUE(c->encrypted);
    EXPECT_TRUE(c->privacyBoosted);
    EXPECT_TRUE(c->req->payload_display_when_private());
    EXPECT_EQ(EchoReply(c).text(), "boosted");

    // The connection is the same boosted one; only the missing signature keeps this call in the
    // clear.
    CallRef plain = NewCall(ch, {.text = "plain"});
    EXPECT_EQ(Drive(ch, plain).st, nullptr);
    EXPECT_FALSE(plain->encrypted) << "only signed calls are boosted";
  }
  SetPrivacyBoostPredicate(nullptr);
}

TEST(SendTest, DelegationWithoutSecurityFails) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  CallRef c = NewCall(ch, {.text = "x"});
  // With a role but no token, sendRPC asks the connection's auth info for one. That fails on this
  // unsecured channel before anything is written, so the server never runs the method.
  c->delegatedRole = "role-a";
  outcome o = Drive(ch, c);
  ASSERT_NE(o.st, nullptr);
  EXPECT_EQ(o.st->code, rpcstatus::kClientError);
  EXPECT_THAT(o.st->msg, HasSubstr("cannot delegate role \"role-a\": "));
  EXPECT_EQ(server.Count("runs_Echo"), 0);
}

// ---- Legacy streaming.

TEST(SendTest, LegacyStreamDeliversMessagesThenDecodesTheLastIntoTheReply) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  // A count of 2 gives two queued messages with index 0 and 1, then a final answer with index 2.
  // The final one goes to the reply and not to the queue, and shows up as the last of the four
  // hook events.
  CallRef c = NewCall(ch, {.method = std::string(testservice::kStream), .text = "s", .count = 2});
  outcome o = Drive(ch, c);
  ASSERT_EQ(o.st, nullptr) << Text(o.st);
  for (int i = 0; i < 2; ++i) {
    auto m = c->streamQueue->pop();
    ASSERT_NE(m, nullptr);
    const auto& r = static_cast<const rpctest::EchoResponse&>(*m);
    EXPECT_EQ(r.index(), i);
    EXPECT_EQ(r.text(), "s");
  }
  EXPECT_EQ(EchoReply(c).index(), 2);
  EXPECT_EQ(EchoReply(c).text(), "done");
  EXPECT_FALSE(c->streaming);
  EXPECT_THAT(Hooks().Of(c->id), ElementsAre(hookClientRequestSent, hookMessageReceived,
                                             hookMessageReceived, hookClientResponseReceived));
}

// ---- Response checks, with frames made here.

// A received frame as the reader hands it over, neither signed nor
// encrypted, whose payload is `pay`.
clientEventRef PlainResponse(netAddrConn* nc, const CallRef& c, const std::string& pay) {
  auto ev = std::make_shared<clientEvent>();
  ev->kind = kEventResponse;
  ev->nc = nc;
  ev->resp.set_type(RPC_Request::REQUEST);
  ev->resp.set_id(c->id);
  // The event owns this message, and the payload spans its whole buffer. Since final_response is
  // left unset, it reads as the last answer unless a test sets it to false.
  Message* m = msgalloc(pay.size());
  std::memcpy(m->buf.data(), pay.data(), pay.size());
  m->pay = {m->buf.data(), pay.size()};
  ev->msg = m;
  return ev;
}

TEST(SendTest, UnprotectedResponsesToProtectedCallsAreRefused) {
  testServer server;
  channel ch(server.addr, "loopback_test");
  ASSERT_TRUE(ch.WaitUp());
  rpctest::EchoResponse ok;
  ok.set_text("forged");
  struct row {
    bool sign, encrypt;
    bool appError;
    std::string want;
  };
  const row rows[] = {
      {true, true, false, "RPC::CLIENT_ERROR: RPC response not encrypted"},
      {true, true, true, "RPC::CLIENT_ERROR: RPC response not encrypted"},
      {true, false, false, "RPC::CLIENT_ERROR: RPC response missing security signature"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    CallRef c = NewCall(
        ch, {.method = std::string(testservice::kWait), .sign = r.sign, .encrypt = r.encrypt});
    // NewCall gave the Wait call a WaitResponse. The forged answer is an EchoResponse, so the
    // reply must be one too for a wrongly decoded text to be seen.
    c->reply = std::make_shared<rpctest::EchoResponse>();
    // The call is on the wire, waiting; the forged answer comes first.
    ASSERT_EQ(ch.cc->sendRPC(c, ParamsOf(c)), nullptr);
    clientEventRef ev = PlainResponse(c->nc, c, ok.SerializeAsString());
    // The forged answer may also claim an application error. The wanted text stays the same,
    // because the protection check comes before the status is read from the response.
    if (r.appError) {
      ev->resp.set_status(6);
      ev->resp.set_error_space("APP");
      ev->resp.set_error_code(7);
    }
    ::zb::testutil::LogCapture logs;
    // False ends the call, and the frame is gone from the event even though the answer was
    // refused.
    EXPECT_FALSE(handleResponse(c, c->nc, ev));
    EXPECT_EQ(ev->msg, nullptr);
    EXPECT_EQ(Text(c->status), r.want);
    EXPECT_EQ(EchoReply(c).text(), "") << "nothing of the answer is decoded";
    EXPECT_THAT(logs.Matching("missing "), ::testing::SizeIs(1));
    Release(ch, c);
  }
}

TEST(SendTest, ServerAnswersWithLessSecurityThanTheCall) {
  testServer server;
  channel ch(server.addr, "loopback_test");
  ASSERT_TRUE(ch.WaitUp());
  // These make the server itself lower the protection of its answer: the first sends it in the
  // clear, the second unsigned. For an encrypted call both give the encryption message, because
  // that check comes first.
  auto clear = [](rpctest::EchoRequest& r) { r.set_reply_clear(true); };
  auto bare = [](rpctest::EchoRequest& r) { r.set_reply_unsigned(true); };
  struct row {
    std::string method;
    bool encrypt;
    std::function<void(rpctest::EchoRequest&)> edit;
    std::string want;
  };
  const row rows[] = {
      {std::string(testservice::kEcho), true, clear,
       "RPC::CLIENT_ERROR: RPC response not encrypted"},
      {std::string(testservice::kFail), true, clear,
       "RPC::CLIENT_ERROR: RPC response not encrypted"},
      {std::string(testservice::kEcho), true, bare,
       "RPC::CLIENT_ERROR: RPC response not encrypted"},
      {std::string(testservice::kEcho), false, bare,
       "RPC::CLIENT_ERROR: RPC response missing security signature"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.want);
    CallRef c = NewCall(
        ch, {.method = r.method, .text = "t", .sign = true, .encrypt = r.encrypt, .edit = r.edit});
    outcome o = Drive(ch, c);
    EXPECT_EQ(Text(o.st), r.want);
    EXPECT_EQ(EchoReply(c).text(), "");
    EXPECT_EQ(o.sends, 1);
  }
}

TEST(SendTest, UndecodableResponseIsAClientError) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  CallRef c = NewCall(ch, {.method = std::string(testservice::kWait)});
  ASSERT_EQ(ch.cc->sendRPC(c, ParamsOf(c)), nullptr);
  // The bytes do not parse as the reply's type, so the merge fails and its text becomes the
  // message of a CLIENT_ERROR.
  clientEventRef ev = PlainResponse(c->nc, c, std::string("\x0a\xff\xff", 3));
  EXPECT_FALSE(handleResponse(c, c->nc, ev));
  ASSERT_NE(c->status, nullptr);
  EXPECT_EQ(c->status->code, rpcstatus::kClientError);
  EXPECT_THAT(c->status->msg, HasSubstr("cannot parse"));
  Release(ch, c);
}

TEST(SendTest, ResponsesMergeIntoTheReply) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  CallRef c = NewCall(ch, {.method = std::string(testservice::kWait)});
  c->reply = std::make_shared<rpctest::EchoResponse>();
  // The field is set before the call and missing from the answer. It would be lost if the reply
  // were cleared before decoding.
  static_cast<rpctest::EchoResponse&>(*c->reply).set_index(41);
  ASSERT_EQ(ch.cc->sendRPC(c, ParamsOf(c)), nullptr);
  rpctest::EchoResponse part;
  part.set_text("merged");
  clientEventRef ev = PlainResponse(c->nc, c, part.SerializeAsString());
  EXPECT_FALSE(handleResponse(c, c->nc, ev));
  EXPECT_EQ(c->status, nullptr);
  EXPECT_EQ(EchoReply(c).text(), "merged");
  EXPECT_EQ(EchoReply(c).index(), 41);
  Release(ch, c);
}

TEST(SendTest, FrameThatCannotBeFinishedClosesTheConnection) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  auto nc = ch.Current();
  // The switch acts on the whole process, so it goes on only after the channel is up and off again
  // before the first assertion that could leave the test.
  internal::SetFakeFinishReadRPCFailure(true);
  CallRef c = NewCall(ch, {.text = "x"});
  // The first event is the response, whose finishing fails: the connection is closed and the loop
  // keeps waiting. The second is the call error from that close, and it carries the text of the
  // fake failure.
  outcome o = Drive(ch, c);
  internal::SetFakeFinishReadRPCFailure(false);
  ASSERT_NE(o.st, nullptr);
  EXPECT_EQ(Text(o.st), "RPC::UNREACHABLE: fake finishReadRPC failure");
  EXPECT_TRUE(Eventually([&] { return ch.Current() != nc; })) << "the connection was closed";
}

TEST(SendTest, ResponseOnAClosingConnectionIsDropped) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  CallRef c = NewCall(ch, {.method = std::string(testservice::kWait)});
  ASSERT_EQ(ch.cc->sendRPC(c, ParamsOf(c)), nullptr);
  auto nc = ch.Current();
  // Closing first makes the connection refuse its read lock, so handleResponse frees the frame,
  // leaves the status alone and tells the loop to wait for the close's own event.
  nc->close(Canned().statusClosing);
  clientEventRef ev = PlainResponse(nc.get(), c, "");
  EXPECT_TRUE(handleResponse(c, nc.get(), ev)) << "the close reports the call's error";
  EXPECT_EQ(ev->msg, nullptr);
  EXPECT_EQ(c->status, nullptr);
  Release(ch, c);
}

TEST(SendTest, TestPausePointHoldsTheHandler) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  // Without a buffer each send meets a receive, so the test and the handler are known to be at the
  // same point.
  auto pause = platform::make_chan<int>(0);
  internal::SetResponseHandlerTestChan(pause);
  CallRef c = NewCall(ch, {.text = "held"});
  std::atomic<bool> done{false};
  std::thread t([&] {
    Drive(ch, c);
    done = true;
  });
  // From here the handler is blocked until the test sends on the channel, so the call cannot
  // finish during the sleep below.
  ASSERT_TRUE(pause->Recv().has_value());
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(done.load());
  {
    // The lock can be taken here because the handler gave it up before pausing.
    std::lock_guard<std::mutex> l(c->mu);
    EXPECT_EQ(EchoReply(c).text(), "held") << "the response is handled before the pause";
  }
  // Removed before the handler is let go, so later responses do not pause. The handler still waits
  // on its own copy of the channel, which the send below reaches.
  internal::SetResponseHandlerTestChan(nullptr);
  pause->Send(1);
  t.join();
  EXPECT_TRUE(done.load());
}

// ---- Backends, call errors and resends.

// A loopback address nobody listens on.
std::string RefusingAddr() {
  // Listening picks a free port and closing gives it up, so a connection attempt to the address
  // should be refused instead of hanging.
  auto l = platform::ListenLoopback();
  std::string a = (*l)->Addr().String();
  (*l)->Close();
  return a;
}

TEST(SendTest, FailFastCallWithoutBackendFailsAtOnce) {
  channel ch(RefusingAddr());
  CallRef c = NewCall(ch, {.text = "x"});
  const auto start = std::chrono::steady_clock::now();
  // No backend is ever bound, so the failure comes from pickBackend, and the event's null
  // connection matches the call's.
  outcome o = Drive(ch, c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  EXPECT_EQ(Text(o.st), "RPC::UNREACHABLE: no connections available");
  EXPECT_EQ(o.sends, 1);
}

TEST(SendTest, CancelWakesACallWaitingForABackend) {
  channel ch(RefusingAddr());
  CallRef c = NewCall(ch, {.text = "x", .failFast = false});
  status::StatusPtr got;
  std::atomic<bool> done{false};
  // Since the call is not fail-fast, pickBackend blocks here until a backend comes up or the call
  // is cancelled.
  std::thread t([&] {
    got = ch.cc->pickBackend(c);
    done = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(done.load()) << "a call that is not fail-fast waits";
  auto cancelled = std::make_shared<status::Status>(rpcstatus::RPCSpace(), rpcstatus::kCancelled,
                                                    "context canceled");
  c->cancelStatus.StoreFirst(cancelled);
  // What cancelRequest does after storing the status.
  if (ch.cc->lock()) ch.cc->unlock();
  ASSERT_TRUE(Eventually([&] { return done.load(); }, milliseconds(5000)));
  t.join();
  // The comparison is by pointer: the waiter returns the stored cancel status itself, not a new
  // one with the same text.
  EXPECT_EQ(got, cancelled);
  EXPECT_EQ(c->nc, nullptr);
  // No connection: the cancel frame has nowhere to go and nothing is put back.
  ch.cc->sendCancel(c, c->newMessage(), std::make_shared<RPC_Request>());
  EXPECT_EQ(ch.Puts(), 0);
}

TEST(SendTest, CancelFrameReachesTheServerOnce) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  CallRef c = NewCall(ch, {.method = std::string(testservice::kWait)});
  ASSERT_EQ(ch.cc->sendRPC(c, ParamsOf(c)), nullptr);
  // Waits until the method runs on the server, so the cancel concerns a call the server knows.
  ASSERT_TRUE(Eventually([&] { return server.Count("runs_Wait") == 1; }));
  // The first round takes the connection from the call and sends the frame. The second finds none
  // and only frees its message, so there is one put and one frame.
  for (int i = 0; i < 2; ++i) {
    auto hdr = std::make_shared<RPC_Request>();
    hdr->set_type(RPC_Request::CANCEL_REQUEST);
    hdr->set_id(c->id);
    ch.cc->sendCancel(c, c->newMessage(), hdr);
  }
  EXPECT_EQ(c->nc, nullptr);
  EXPECT_EQ(ch.Puts(), 1);
  EXPECT_TRUE(Eventually([&] { return server.Count("type2") == 1; }));
  // Leaves time for a second frame to arrive, which the single check above would have missed.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server.Count("type2"), 1);
  EXPECT_EQ(ch.Current()->active.size(), 0);
}

TEST(SendTest, UnreachableSendClosesTheConnectionAndFailsItsOtherCalls) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  auto nc = ch.Current();
  // This call shares the connection with the doomed one and is left waiting, so it can show what
  // the close does to calls that did nothing wrong.
  CallRef waiting = NewCall(ch, {.method = std::string(testservice::kWait)});
  ASSERT_EQ(ch.cc->sendRPC(waiting, ParamsOf(waiting)), nullptr);

  CallRef doomed = NewCall(ch, {.text = "x"});
  // The hook fails with UNREACHABLE before anything is written. handleCallError takes that code as
  // a broken connection and closes it, although the link itself is fine.
  doomed->upsh.push_back([](const Params&, const PreSendData&) {
    return status::Err(std::make_shared<status::Status>(rpcstatus::RPCSpace(),
                                                        rpcstatus::kUnreachable, "link down"));
  });
  outcome o = Drive(ch, doomed);
  EXPECT_EQ(Text(o.st), "RPC::UNREACHABLE: link down");

  clientEventRef ev = Pop(waiting);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->kind, kEventCallError);
  EXPECT_EQ(ev->nc, nc.get());
  EXPECT_EQ(Text(ev->status), "RPC::UNREACHABLE: link down");
  EXPECT_TRUE(Eventually([&] { return ch.Current() != nc; }));
  // Releases the waiting call, which is not driven by Drive here. Its connection is no longer
  // current, so a replacement is not closed by this.
  ch.cc->handleCallError(waiting, ev->status);
  EXPECT_EQ(server.Count("runs_Echo"), 0);
}

TEST(SendTest, PersistentSendErrorKeepsTheConnection) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  auto nc = ch.Current();
  CallRef c = NewCall(ch, {.text = "x", .failFast = false});
  // The error carries no status, so the send path turns it into a CLIENT_ERROR. That is
  // persistent, which ends the call although it is not fail-fast, and it does not condemn the
  // connection.
  c->upsh.push_back(
      [](const Params&, const PreSendData&) { return platform::NewError("hook says no"); });
  outcome o = Drive(ch, c);
  EXPECT_EQ(Text(o.st), "RPC::CLIENT_ERROR: hook says no");
  EXPECT_EQ(o.sends, 1) << "a persistent error is never resent";
  // A wrongly started close would run on a thread of its own, so it gets some time to show before
  // the connection is compared.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(ch.Current(), nc);
}

TEST(SendTest, PreSendHooksRunInOrderSeeThePeerAndKeepTheFirstError) {
  testServer server;
  channel ch(server.addr, "loopback_test");
  ASSERT_TRUE(ch.WaitUp());
  std::vector<std::string> seen;
  CallRef c = NewCall(ch, {.text = "x"});
  for (std::string name : {"a", "b", "c"}) {
    // The hooks a and b fail and c succeeds. All three must be seen in order, and the call must
    // end with the error of a, not the last one.
    c->upsh.push_back([&seen, name](const Params& p, const PreSendData& d) -> platform::Error {
      seen.push_back(name + ":" + p.Method + ":" + (d.Request ? "req" : "none"));
      if (name == "a") {
        EXPECT_EQ(d.RemotePeer.User, loopbacktest::kServerUser);
      }
      if (name == "c") return platform::Error();
      return platform::NewError("hook " + name);
    });
  }
  outcome o = Drive(ch, c);
  EXPECT_THAT(seen, ElementsAre("a:Echo:req", "b:Echo:req", "c:Echo:req"));
  EXPECT_EQ(Text(o.st), "RPC::CLIENT_ERROR: hook a");
}

TEST(SendTest, DroppedCallsAreResentNineTimesAtOnceThenAfterADelay) {
  testServer server({"-drop=11"});
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  CallRef c =
      NewCall(ch, {.method = std::string(testservice::kEcho), .text = "again", .failFast = false});
  // Eleven sends are all dropped, which gives ten resend decisions: delays 0 to 8 in the list are
  // zero and the tenth, at index 9, is the first real wait. The delays are only recorded, so the
  // test does not sleep through them.
  outcome o = Drive(ch, c, 11);
  ASSERT_FALSE(o.timedOut);
  EXPECT_EQ(o.sends, 11);
  ASSERT_EQ(o.delays.size(), 10u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(o.delays[i], platform::Duration::zero()) << i + 1;
  EXPECT_GT(o.delays[9], milliseconds(600));
  EXPECT_LE(o.delays[9], seconds(1));
  EXPECT_TRUE(Eventually([&] { return server.Count("dropped") == 11; }));
}

TEST(SendTest, DroppedCallIsAnsweredByTheResend) {
  testServer server({"-drop=1"});
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  CallRef c = NewCall(ch, {.text = "second time", .failFast = false});
  outcome o = Drive(ch, c);
  EXPECT_EQ(o.st, nullptr) << Text(o.st);
  EXPECT_EQ(o.sends, 2);
  EXPECT_EQ(EchoReply(c).text(), "second time");
  EXPECT_NE(c->args, nullptr) << "a call that is not fail-fast keeps its request for a resend";
}

TEST(SendTest, CallThatReceivedPartOfItsAnswerIsNotResent) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  // A legacy stream whose first message arrives, then the connection ends.
  CallRef c = NewCall(ch, {.method = std::string(testservice::kWait), .failFast = false});
  c->reply = std::make_shared<rpctest::EchoResponse>();
  // The Wait call is turned into a legacy stream by hand, so the test decides when the first
  // message arrives while the server stays silent.
  c->streaming = true;
  c->inter = std::shared_ptr<const google::protobuf::Message>(
      &rpctest::EchoResponse::default_instance(), [](const auto*) {});
  c->streamQueue =
      std::make_shared<protoMessageQueue<std::shared_ptr<google::protobuf::Message>>>();
  ASSERT_EQ(ch.cc->sendRPC(c, ParamsOf(c)), nullptr);
  ASSERT_TRUE(Eventually([&] { return server.Count("runs_Wait") == 1; }));
  rpctest::EchoResponse first;
  first.set_index(0);
  clientEventRef ev = PlainResponse(c->nc, c, first.SerializeAsString());
  ev->resp.set_final_response(false);
  ASSERT_TRUE(handleResponse(c, c->nc, ev)) << "the stream goes on";
  // UNREACHABLE on a call that is not fail-fast would normally be sent again. The message received
  // before it, which made wireInBytes positive, is the only thing that ends the call here.
  c->nc->close(std::make_shared<status::Status>(rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
                                                "connection reset"));
  // The call is already on the wire and the close has to report its error through the queue, so
  // the loop starts without sending.
  outcome o = Drive(ch, c, 100, false);
  EXPECT_EQ(Text(o.st), "RPC::UNREACHABLE: connection reset");
  EXPECT_EQ(o.sends, 0) << "never sent again";
  EXPECT_GT(c->wireInBytes, 0);
  auto m = c->streamQueue->pop();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(static_cast<const rpctest::EchoResponse&>(*m).index(), 0);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server.Count("runs_Wait"), 1);
}

// Every resend that follows a connection's failure status waits the status's
// whole seconds. A call may also be picked, in the moment after the first
// connection took its status and closed, onto the replacement that is not
// dialled yet: that attempt fails at once without a status of its own, and
// its resend is not delayed.
TEST(SendTest, FailureStatusDelaysEveryResendByItsWholeSeconds) {
  testServer server({"-after=cfs", "-backoffms=2500"});
  channel ch(server.addr);
  CallRef c = NewCall(ch, {.text = "x", .failFast = false});
  // Five sends give at most four resend decisions. The causes tell which of them followed the
  // failure status and must wait 2 s for the server's 2.5 s.
  outcome o = Drive(ch, c, 5);
  ASSERT_FALSE(o.timedOut);
  ASSERT_EQ(o.delays.size(), o.causes.size());
  int fromStatus = 0;
  for (size_t i = 0; i < o.delays.size(); ++i) {
    SCOPED_TRACE(o.causes[i]);
    // The status itself, or a write on the connection it closed.
    if (o.causes[i].find("server connection lost") == std::string::npos) {
      ++fromStatus;
      EXPECT_EQ(o.delays[i], seconds(2));
    } else {
      EXPECT_EQ(o.delays[i], platform::Duration::zero());
    }
  }
  // Keeps the test from passing on undialled attempts alone, and shows that the status delays more
  // than the first resend.
  EXPECT_GE(fromStatus, 2);
}

TEST(SendTest, InsufficientSecurityErrorRaisesTheMethodOnce) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  // A copy of the descriptor, because the upgrade changes the state inside it and the shared one
  // is used by other tests.
  MethodDesc md = *TestMethod(testservice::kNeedSecurity);
  md.securityState.store(secState::NONE);
  // Both rounds get the same error and the same needed level. Only the first reports a raise, as
  // the second finds the descriptor already there.
  for (bool first : {true, false}) {
    CallRef c = NewCall(ch, {.method = std::string(testservice::kNeedSecurity), .md = &md});
    outcome o = Drive(ch, c);
    ASSERT_NE(o.st, nullptr);
    EXPECT_EQ(o.st->code, rpcstatus::kInsufficientSecurity);
    EXPECT_EQ(upgradeSecurity(c.get()), std::make_pair(secState::PRIVACY_AND_INTEGRITY, first));
  }
  EXPECT_EQ(md.securityState.load(), secState::PRIVACY_AND_INTEGRITY);
}

// ---- Through the whole call flow.

class refusingACL : public aclreg::OutboundACLInterface {
 public:
  // Records each request and lets through only those marked exempt, so a passing call proves that
  // the exemption reached the check.
  bool IsAllowed(const aclreg::OutboundInfo& info) override {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(info);
    return info.IsExempt;
  }
  std::mutex mu;
  std::vector<aclreg::OutboundInfo> seen;
};

// Gives the numeric code with the message for a status. An error that carries none is marked as
// such, so it cannot match a wanted status by its text alone.
std::string ErrText(const platform::Error& err) {
  if (!err) return "OK";
  auto [st, found] = status::FromError(err);
  if (!found || !st) return "not a status: " + err.message();
  return platform::Sprintf("%d %s", st->code, st->msg);
}

struct flowCase {
  std::string security;
  secState level;
  size_t size;
  std::function<void(rpctest::EchoRequest&)> edit;
  std::string want;  // ErrText of the call's end
};

TEST(SendCallFlowTest, UnaryCallsAtEveryLevelAndTheirSecurityChecks) {
  testServer server;
  auto clear = [](rpctest::EchoRequest& r) { r.set_reply_clear(true); };
  auto bare = [](rpctest::EchoRequest& r) { r.set_reply_unsigned(true); };
  const flowCase cases[] = {
      {"", secState::NONE, 0, nullptr, "OK"},
      {"", secState::NONE, size_t{1} << 20, nullptr, "OK"},
      {"loopback_test", secState::NONE, 0, nullptr, "OK"},
      {"loopback_test", secState::INTEGRITY, 1000, nullptr, "OK"},
      {"loopback_test", secState::PRIVACY_AND_INTEGRITY, 0, nullptr, "OK"},
      {"loopback_test", secState::PRIVACY_AND_INTEGRITY, size_t{1} << 20, nullptr, "OK"},
      {"loopback_test", secState::PRIVACY_AND_INTEGRITY, 10, clear, "2 RPC response not encrypted"},
      {"loopback_test", secState::INTEGRITY, 10, bare, "2 RPC response missing security signature"},
  };
  for (const flowCase& fc : cases) {
    SCOPED_TRACE(
        platform::Sprintf("%q level %d size %d", fc.security, static_cast<int>(fc.level), fc.size));
    channel ch(server.addr, fc.security);
    ASSERT_TRUE(ch.WaitUp());
    // Each case sets the level on its own copy, so an upgrade or a setting in one case does not
    // reach the next.
    MethodDesc md = *TestMethod(testservice::kEcho);
    md.securityState.store(fc.level);
    Client client;
    client.ClientInit(ch.cc.get(), LookupServiceDesc("TestService"));
    rpctest::EchoRequest req;
    req.set_text(std::string(fc.size, 'e'));
    if (fc.edit) fc.edit(req);
    rpctest::EchoResponse reply;
    ClientCallDesc d;
    d.MethodName = "/TestService.Echo";
    d.MethodDesc = &md;
    d.Request = &req;
    d.Reply = &reply;
    // Here the client's own call flow sends and waits, in place of the event loop Drive.
    auto [call, err] = client.InternalCall(platform::Background(), d);
    EXPECT_EQ(ErrText(err), fc.want);
    if (fc.want == "OK") {
      EXPECT_EQ(reply.text(), req.text());
      // Encryption follows the method's level, but signing follows the channel: on the secured
      // channel a call at level NONE is signed as well.
      EXPECT_EQ(call->encrypted, fc.level >= secState::PRIVACY_AND_INTEGRITY);
      EXPECT_EQ(call->signed_, !fc.security.empty());
    } else {
      EXPECT_EQ(reply.text(), "");
    }
  }
}

TEST(SendCallFlowTest, ApplicationErrorsOutboundAccessAndResends) {
  // Only the first request is dropped, so the first Echo needs a resend and the calls after it do
  // not.
  testServer server({"-drop=1"});
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  Client client;
  client.ClientInit(ch.cc.get(), LookupServiceDesc("TestService"));
  auto call = [&](std::string method, platform::ContextPtr ctx = platform::Background()) {
    rpctest::EchoRequest req;
    req.set_text("t");
    rpctest::EchoResponse reply;
    ClientCallDesc d;
    d.MethodName = "/TestService." + method;
    d.Request = &req;
    d.Reply = &reply;
    auto [c, err] = client.InternalCall(ctx, d);
    return std::make_tuple(c, err, reply.text());
  };
  {
    // The first request of the server is dropped: the call is sent again.
    auto [c, err, text] = call("Echo");
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(text, "t");
    EXPECT_EQ(server.Count("dropped"), 1);
  }
  {
    auto [c, err, text] = call("Fail");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "APP::7: boom");
    auto [st, found] = status::FromError(err);
    ASSERT_TRUE(found);
    EXPECT_EQ(rpcstatus::LegacyOfStatus(st.get()), rpcstatus::kLegacyAppError);
  }
  refusingACL acl;
  aclreg::SetOutboundACL(&acl);
  auto [refused, refusedErr, refusedText] = call("Echo");
  auto [passed, passedErr, passedText] =
      call("Echo", platform::WithValue(platform::Background(), proxied::ExemptKey(), true));
  // The access control object lives on this stack frame and is installed for the whole process, so
  // it is taken out before the checks.
  aclreg::SetOutboundACL(nullptr);
  EXPECT_EQ(ErrText(refusedErr), "19 TestService.Echo: rpc denied by outboundacl");
  EXPECT_EQ(refusedText, "");
  EXPECT_FALSE(passedErr) << passedErr.message();
  EXPECT_EQ(passedText, "t");
}

// A call as the resend rule sees it, on a channel that is not closing.
struct resendFixture {
  // The channel points at an address that refuses, and the connection object is made by hand
  // without being dialled. The rule under test only reads its fields.
  resendFixture() : ch(RefusingAddr()) {
    nc = std::make_shared<netAddrConn>();
    nc->cc = ch.cc.get();
    nc->addr = ch.cc->addr;
  }
  // Not fail-fast unless asked, the opposite of callSpec, since a fail-fast call would end before
  // the rest of the rule is reached.
  CallRef Call(bool failFast = false) { return NewCall(ch, {.failFast = failFast}); }
  channel ch;
  // A connection as the call-error event names it.
  std::shared_ptr<netAddrConn> nc;
};

status::StatusPtr RPC(int64_t code) {
  return std::make_shared<status::Status>(rpcstatus::RPCSpace(), code, "x");
}

TEST(ResendRuleTest, WhichCallErrorsEndTheCall) {
  resendFixture f;
  struct row {
    std::string name;
    bool failFast;
    int64_t wireIn;
    status::StatusPtr st;
    bool end;
  };
  // The third row uses code 2 in the application's space. The same number is CLIENT_ERROR in the
  // RPC space, which is persistent, so the row shows that the space counts and not just the
  // number.
  const row rows[] = {
      {"unreachable", false, 0, RPC(rpcstatus::kUnreachable), false},
      {"server error", false, 0, RPC(rpcstatus::kServerError), false},
      {"non-RPC space", false, 0, std::make_shared<status::Status>(rpcstatus::APPSpace(), 2, "app"),
       false},
      {"fail-fast", true, 0, RPC(rpcstatus::kUnreachable), true},
      {"part of a response received", false, 1, RPC(rpcstatus::kUnreachable), true},
      {"persistent: client error", false, 0, RPC(rpcstatus::kClientError), true},
      {"persistent: deadline", false, 0, RPC(rpcstatus::kDeadlineExceeded), true},
      {"persistent: cancelled", false, 0, RPC(rpcstatus::kCancelled), true},
      {"persistent: dependency blocked", false, 0, RPC(rpcstatus::kDependencyBlocked), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    CallRef c = f.Call(r.failFast);
    c->wireInBytes = r.wireIn;
    int attempts = 0;
    resendDecision d = decideResend(c, nullptr, r.st, &attempts);
    EXPECT_EQ(d.end, r.end);
    // An ended call leaves the count alone, and a resend adds one.
    EXPECT_EQ(attempts, r.end ? 0 : 1);
  }
}

TEST(ResendRuleTest, NineResendsAtOnceThenBetweenSixTenthsAndOneSecond) {
  resendFixture f;
  CallRef c = f.Call();
  int attempts = 0;
  for (int i = 1; i <= 9; ++i) {
    resendDecision d = decideResend(c, nullptr, RPC(rpcstatus::kUnreachable), &attempts);
    ASSERT_FALSE(d.end);
    EXPECT_EQ(d.delay, platform::Duration::zero()) << "resend " << i;
  }
  // The count goes on from 9, so these 30 decisions are resends 10 to 39. The bounds hold for all
  // of them because the delay has reached its cap by the tenth.
  for (int i = 10; i < 40; ++i) {
    resendDecision d = decideResend(c, nullptr, RPC(rpcstatus::kUnreachable), &attempts);
    ASSERT_FALSE(d.end);
    EXPECT_GT(d.delay, milliseconds(600)) << "resend " << i;
    EXPECT_LE(d.delay, seconds(1)) << "resend " << i;
  }
  EXPECT_EQ(attempts, 39);
}

TEST(ResendRuleTest, ClosingChannelEndsTheCall) {
  auto f = std::make_unique<resendFixture>();
  CallRef c = f->Call();
  (void)f->ch.cc->Close();
  int attempts = 0;
  // The error alone would allow a resend; the closed channel is what ends the call.
  EXPECT_TRUE(decideResend(c, nullptr, RPC(rpcstatus::kUnreachable), &attempts).end);
}

TEST(ResendRuleTest, ConnectionFailureStatusSetsTheDelay) {
  resendFixture f;
  auto nc = f.nc;
  struct row {
    std::string name;
    bool flag;
    std::optional<std::pair<int64_t, int32_t>> backoff;  // seconds, nanos
    std::vector<platform::Duration> want;                // for resends 1 and 10
  };
  // A marker for a delay that varies. It cannot clash with a wanted value, as none of them is
  // negative: even the negative backoff has to come out as zero.
  const auto any = platform::Duration(-1);  // between 0.6 and 1 s
  // Each row gives the waits of resends 1 and 10. A backoff from the server gives the same wait at
  // both, even below or above the ordinary range. Without one, or with the flag off, the ordinary
  // rule applies: none at first, then between 0.6 and 1 s.
  const row rows[] = {
      {"2.5 s", true, std::pair<int64_t, int32_t>{2, 500000000}, {seconds(2), seconds(2)}},
      {"negative", true, std::pair<int64_t, int32_t>{-5, 0}, {seconds(0), seconds(0)}},
      {"long", true, std::pair<int64_t, int32_t>{10000, 0}, {seconds(10000), seconds(10000)}},
      {"no backoff", true, std::nullopt, {seconds(0), any}},
      {"flag off", false, std::pair<int64_t, int32_t>{2, 0}, {seconds(0), any}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto cfs = std::make_shared<RPC_ConnectionFailureStatus>();
    // Touching mutable_backoff would create the field, so it is left alone in the row that needs
    // has_backoff to be false.
    if (r.backoff) {
      cfs->mutable_backoff()->set_seconds(r.backoff->first);
      cfs->mutable_backoff()->set_nanos(r.backoff->second);
    }
    {
      // Written under the exclusive lock, to match the shared lock decideResend reads these two
      // fields under.
      std::unique_lock<std::shared_mutex> l(nc->mu);
      nc->connectionFailureStatus = cfs;
      nc->isConnectionFailureStatus = true;
    }
    ASSERT_FALSE(
        flag::Set("rpc_opt_in_client_connection_failure_status", r.flag ? "true" : "false"));
    CallRef c = f.Call();
    int attempts = 0;
    std::vector<platform::Duration> got;
    for (int i = 1; i <= 10; ++i) {
      resendDecision d = decideResend(c, nc.get(), RPC(rpcstatus::kUnreachable), &attempts);
      ASSERT_FALSE(d.end);
      if (i == 1 || i == 10) got.push_back(d.delay);
    }
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      if (r.want[i] == any) {
        EXPECT_GT(got[i], milliseconds(600));
        EXPECT_LE(got[i], seconds(1));
      } else {
        EXPECT_EQ(got[i], r.want[i]) << "resend " << (i == 0 ? 1 : 10);
      }
    }
  }
  // The flag is process-wide and the last row turned it off, so it is set to true again for later
  // tests.
  ASSERT_FALSE(flag::Set("rpc_opt_in_client_connection_failure_status", "true"));
}

// ---- Outbound access.

TEST(SendTest, OutboundAccessControlRefusesUnlessExempt) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  refusingACL acl;
  aclreg::SetOutboundACL(&acl);

  CallRef refused = NewCall(ch, {.text = "x"});
  outcome o = Drive(ch, refused);
  ASSERT_NE(o.st, nullptr);
  EXPECT_EQ(o.st->code, rpcstatus::kDependencyBlocked);
  EXPECT_EQ(o.st->msg, "TestService.Echo: rpc denied by outboundacl");
  EXPECT_EQ(server.Count("runs_Echo"), 0);

  // The exemption travels in the context, which NewCall stores as the call's parent context, where
  // the send path looks for it.
  platform::ContextPtr exempt =
      platform::WithValue(platform::Background(), proxied::ExemptKey(), true);
  CallRef passed = NewCall(ch, {.text = "y", .ctx = exempt});
  EXPECT_EQ(Drive(ch, passed).st, nullptr);
  EXPECT_EQ(EchoReply(passed).text(), "y");
  aclreg::SetOutboundACL(nullptr);

  // One entry per call: the check runs once for each attempt, and neither call is sent again.
  ASSERT_EQ(acl.seen.size(), 2u);
  const aclreg::OutboundInfo& i = acl.seen[0];
  EXPECT_EQ(i.ProtoPackageName, "rpctest");
  EXPECT_EQ(i.Service, "TestService");
  EXPECT_EQ(i.Method, "Echo");
  EXPECT_EQ(i.RemoteAddress, server.addr);
  EXPECT_EQ(i.DialAddr, server.addr);
  EXPECT_EQ(i.Protocol, ::production::dependency::rpc::outboundacl::PROTOCOL_PLINKET);
  EXPECT_FALSE(i.IsExempt);
  EXPECT_TRUE(acl.seen[1].IsExempt);
}

TEST(SendTest, ChannelExemptionKeyPassesTheOutboundCheck) {
  testServer server;
  channel ch(server.addr);
  ASSERT_TRUE(ch.WaitUp());
  // The call itself uses a plain context here, so only the channel's exemption can get it past the
  // refusing control.
  ch.cc->ExemptFromOutboundACL(proxied::ClientKey{});
  refusingACL acl;
  aclreg::SetOutboundACL(&acl);
  CallRef c = NewCall(ch, {.text = "z"});
  outcome o = Drive(ch, c);
  aclreg::SetOutboundACL(nullptr);
  EXPECT_EQ(o.st, nullptr) << Text(o.st);
}

// ---- Security upgrade.

TEST(UpgradeSecurityTest, RaisesTheMethodOnceToTheNeededLevel) {
  struct row {
    std::optional<int> level;  // none: no extension
    secState want;
    bool raised;
  };
  // Level 1 is present in the error but maps to no raise, just like an error without the
  // extension. The other levels each raise a fresh descriptor from its initial state.
  const row rows[] = {
      {std::nullopt, secState::NONE, false},
      {1, secState::NONE, false},
      {2, secState::INTEGRITY, true},
      {3, secState::PRIVACY_AND_INTEGRITY, true},
      {4, secState::STRONG_PRIVACY_AND_INTEGRITY, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.level ? *r.level : 0);
    MethodDesc md;
    md.MethodName = "Echo";
    // A bare call is enough, because the upgrade reads nothing but the status and the descriptor.
    Call c;
    c.md = &md;
    c.status = std::make_shared<status::Status>(rpcstatus::RPCSpace(),
                                                rpcstatus::kInsufficientSecurity, "insufficient");
    if (r.level) {
      c.status->message_set = std::make_shared<status::MessageSet>();
      c.status->message_set
          ->MutableExtension(::rpc::NeedsBetterSecurityLevel::message_set_extension)
          ->set_needed_security_level(
              static_cast<::rpc::NeedsBetterSecurityLevel::SecurityLevel>(*r.level));
    }
    auto [state, raised] = upgradeSecurity(&c);
    EXPECT_EQ(state, r.want);
    EXPECT_EQ(raised, r.raised);
    EXPECT_EQ(md.securityState.load(), r.want);
    auto [again, raisedAgain] = upgradeSecurity(&c);
    EXPECT_EQ(again, r.want);
    EXPECT_FALSE(raisedAgain) << "a second such error reports no raise";
  }
}

TEST(UpgradeSecurityTest, NeverLowersAndNeedsADescriptor) {
  Call c;
  c.status = std::make_shared<status::Status>(rpcstatus::RPCSpace(),
                                              rpcstatus::kInsufficientSecurity, "insufficient");
  c.status->message_set = std::make_shared<status::MessageSet>();
  c.status->message_set->MutableExtension(::rpc::NeedsBetterSecurityLevel::message_set_extension)
      ->set_needed_security_level(::rpc::NeedsBetterSecurityLevel::INTEGRITY);
  // Without a descriptor there is nothing to raise, so the result is NONE even though the error
  // names INTEGRITY.
  EXPECT_EQ(upgradeSecurity(&c), std::make_pair(secState::NONE, false));

  StreamDesc sd;
  sd.securityState.store(secState::PRIVACY_AND_INTEGRITY);
  c.sd = &sd;
  // The result still names the level asked for, while the stream's descriptor keeps its higher one
  // and no raise is reported.
  EXPECT_EQ(upgradeSecurity(&c), std::make_pair(secState::INTEGRITY, false));
  EXPECT_EQ(sd.securityState.load(), secState::PRIVACY_AND_INTEGRITY);
}

}  // namespace
}  // namespace zb::rpc
