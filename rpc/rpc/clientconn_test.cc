// Client channels and their address connections against the test server in
// a process of its own, with the test balancer and the fake clock.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/rpcstatus/rpcstatus.h"
#include "env/proxied/proxied.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/fmt.h"
#include "platform/http.h"
#include "platform/net.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpctesting/clientconn_testutil.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "testing/logcapture.h"

namespace zb::rpc {
namespace testutil = ::zb::rpctesting::testutil;
namespace twoprocess = ::zb::rpctesting::twoprocess;
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::fakeClock;

using twoprocess::Eventually;
using testServer = twoprocess::serverProcess;

// A loopback address nobody listens on.
std::string RefusingAddr() {
  // The listener exists only so that the system hands out a free port. Its address is read while
  // it is still open, and the close then leaves a port where a dial fails at once.
  auto l = platform::ListenLoopback();
  std::string a = (*l)->Addr().String();
  (*l)->Close();
  return a;
}

// Gives the call an event queue of its own, which is where Pop looks for what the connection
// delivers. Tests put such calls straight into a connection's active table, without a Client. With
// failFast left false, get waits for an address instead of failing.
std::shared_ptr<Call> NewCall(uint64_t id, bool failFast = false) {
  auto c = std::make_shared<Call>();
  c->id = id;
  c->failFast = failFast;
  c->eventQueue = std::make_shared<eventQueue<clientEventRef>>();
  return c;
}

// A ClientConn with its test balancer for the length of one test, and readers for state that
// belongs under the channel's or the connection's lock. Entries for the given addresses exist once
// it is constructed, so tests ask for Current at once, but being up takes time and has to be
// polled for.
struct channel {
  explicit channel(std::vector<std::string> addrs, testutil::channelOptions o = {}) {
    // The clock is one object shared by the whole process, so it is reset before the channel
    // exists: creating the channel can already start dials that depend on it.
    fakeClock::Get().Reset();
    // Null if the options carry a balancer of another type. Tests that read Changes or set getErr
    // need one derived from testBalancer.
    balancer = std::dynamic_pointer_cast<testutil::testBalancer>(o.balancer);
    cc = testutil::newClientConn(o, addrs);
  }
  ~channel() {
    (void)cc->Close();
    fakeClock::Get().Reset();
  }
  // Reads the address's entry under the channel's lock.
  template <class F>
  auto Info(const std::string& a, F f) {
    // The lock is held while f runs, so f must not call anything that takes cc->mu again. It gets
    // null for an unknown address and must not keep the raw pointer.
    std::lock_guard<std::mutex> l(cc->mu);
    auto it = cc->infos.find(a);
    return f(it == cc->infos.end() ? nullptr : it->second.get());
  }
  bool Lameduck(const std::string& a) {
    return Info(a, [](netAddrInfo* i) { return i && i->lameduck; });
  }
  // Returns a counted reference, so a test can go on inspecting a connection after the channel has
  // replaced or dropped it. Null when the address has no entry or its entry has no connection.
  std::shared_ptr<netAddrConn> Current(const std::string& a) {
    std::lock_guard<std::mutex> l(cc->mu);
    auto it = cc->infos.find(a);
    return it == cc->infos.end() ? nullptr : it->second->nc;
  }
  bool Up(const std::string& a) {
    std::lock_guard<std::mutex> l(cc->mu);
    auto it = cc->infos.find(a);
    return it != cc->infos.end() && it->second->addrUp;
  }
  std::shared_ptr<rpc::conn> Conn(const std::shared_ptr<netAddrConn>& nc) {
    // conn is guarded by the connection's own mutex, not the channel's. Callers that dereference
    // the result first wait for the address to be up.
    std::shared_lock<std::shared_mutex> l(nc->mu);
    return nc->conn;
  }
  // The next connection of the address after `nc`.
  std::shared_ptr<netAddrConn> Next(const std::string& a, const std::shared_ptr<netAddrConn>& nc) {
    std::shared_ptr<netAddrConn> next;
    Eventually([&] {
      next = Current(a);
      // A null between two connections counts as not there yet. If the polling gives up, the
      // caller gets whatever the last look found.
      return next && next != nc;
    });
    return next;
  }
  std::string Health() {
    platform::Error e = cc->HealthWatcher()->GetHealth();
    if (!e) return "healthy";
    auto [st, ok] = status::FromError(e);
    return st ? st->msg : e.message();
  }

  std::shared_ptr<testutil::testBalancer> balancer;
  std::shared_ptr<ClientConn> cc;
};

// pop blocks, so it runs on a thread of its own while this one waits with a limit. When the limit
// passes, the pushed null ends the pop and the caller sees a null event instead of a hanging test.
clientEventRef Pop(const std::shared_ptr<Call>& c) {
  std::atomic<bool> done{false};
  clientEventRef ev;
  std::thread t([&] {
    ev = c->eventQueue->pop();
    done = true;
  });
  if (!Eventually([&] { return done.load(); })) {
    c->eventQueue->push(nullptr);  // unblocks the thread
  }
  // ev is a plain variable written by the other thread; only the join makes it proper to read
  // here.
  t.join();
  return ev;
}

// A null status means success.
std::string StatusText(const status::StatusPtr& st) { return st ? st->msg : "OK"; }

// ---- Dialing and backoff.

TEST(ClientConnDialTest, DelaysGrowFromTheFirstRedialToTheCap) {
  const std::string a = RefusingAddr();
  testutil::channelOptions o;
  o.target = a;
  channel ch({}, o);
  // Asked for here rather than read back: its dial fails at once, and a
  // loaded machine may already have let it go before a read.
  auto first = ch.cc->netAddrConn(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->delay, platform::Duration::zero());
  EXPECT_GE(first->timeout, seconds(180));
  EXPECT_LE(first->timeout, seconds(234));
  fakeClock::Get().Grant(30);
  auto sleeps = fakeClock::Get().WaitSleeps(30);
  ASSERT_GE(sleeps.size(), 30u);
  // Redial n waits 100 ms x 1.3^n, capped at 20 s, less up to 40 %.
  double ideal = 0.13;
  // Worked bounds: i = 0 gives a cap of 0.13 s, and since 60 % of it is 0.078 s the 0.1 s floor
  // applies. At i = 1 the cap is 0.169 s and 60 % of it, 0.101 s, already exceeds the floor. At i
  // = 20 the ideal is about 24.7 s, so from there on the range is 12 to 20 s.
  for (size_t i = 0; i < 30; ++i) {
    const double got = std::chrono::duration<double>(sleeps[i]).count();
    const double cap = std::min(ideal, 20.0);
    EXPECT_LE(got, cap) << "redial " << i;
    EXPECT_GE(got, std::max(0.1, cap * 0.6)) << "redial " << i;
    ideal *= 1.3;
  }
  EXPECT_GE(sleeps[0], milliseconds(100));
  EXPECT_LE(sleeps[0], milliseconds(130));
}

TEST(ClientConnDialTest, ALongLivedConnectionRedialsWithoutDelay) {
  testServer srv;
  struct {
    std::chrono::seconds lived;
    bool immediate;
  } cases[] = {{seconds(311), true}, {seconds(0), false}};
  for (const auto& c : cases) {
    channel ch({srv.addr});
    auto nc = ch.Current(srv.addr);
    ASSERT_TRUE(Eventually([&] { return ch.Up(srv.addr); }));
    // Stored after the address is up and before the connection breaks, so that the connection
    // appears to have lived this long when it fails.
    fakeClock::Get().offset.store(c.lived);
    (void)ch.Conn(nc)->rw->Close();  // the reader fails
    auto next = ch.Next(srv.addr, nc);
    ASSERT_TRUE(next);
    // Only the redial without delay is followed until it is up. The other case grants the fake
    // clock no sleep and checks just the delay that was chosen.
    if (c.immediate) {
      EXPECT_EQ(next->delay, platform::Duration::zero());
      EXPECT_TRUE(Eventually([&] { return ch.Up(srv.addr); }));
    } else {
      EXPECT_GE(next->delay, milliseconds(100));
      EXPECT_LE(next->delay, milliseconds(130));
    }
  }
}

// ---- Failure statuses.

TEST(ClientConnFailureStatusTest, TheServersBackoffSetsTheNextDelay) {
  // args[1] is also the trace label and selects the last check of the loop, so the backoff flag
  // has to stay second. 2700 ms becomes 2 s, as whole seconds are kept, and a negative wait
  // becomes zero. Without the opt-in, or without a backoff from the server, the delay is that of
  // an ordinary first redial, 100 to 130 ms.
  struct {
    std::vector<std::string> args;
    bool optIn;
    platform::Duration min, max;
  } cases[] = {
      {{"-options=cfs", "-backoffms=2700"}, true, seconds(2), seconds(2)},
      {{"-options=cfs", "-backoffms=2700"}, false, milliseconds(100), milliseconds(130)},
      {{"-options=cfs", "-backoffms=-5000"}, true, seconds(0), seconds(0)},
      // The server's wait is honoured however long, up to what a duration holds.
      {{"-options=cfs", "-backoffms=10000000"}, true, seconds(10000), seconds(10000)},
      {{"-options=cfs", "-backoffms=9223372036854775807"},
       true,
       std::chrono::duration_cast<seconds>(platform::Duration::max()),
       std::chrono::duration_cast<seconds>(platform::Duration::max())},
      {{"-options=cfs", "-nobackoff"}, true, milliseconds(100), milliseconds(130)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    testServer srv(c.args);
    // Set before the channel is created, because its first dial may already receive the server's
    // status.
    rpc_opt_in_client_connection_failure_status->store(c.optIn);
    ASSERT_FALSE(flag::Set("v", "2"));
    ::zb::testutil::LogCapture logs;
    channel ch({srv.addr});
    auto nc = ch.Current(srv.addr);
    auto next = ch.Next(srv.addr, nc);
    // The verbosity and the opt-in are process-wide, so both are put back before the assertion on
    // next, which would leave the test early.
    ASSERT_FALSE(flag::Set("v", "0"));
    rpc_opt_in_client_connection_failure_status->store(true);
    ASSERT_TRUE(next);
    EXPECT_GE(next->delay, c.min);
    EXPECT_LE(next->delay, c.max);
    // Without a delay the refused dials follow each other: one line each.
    const size_t lines = logs.Matching("ConnectionFailureStatus received, backoff").size();
    if (c.optIn) {
      EXPECT_GE(lines, 1u);
    } else {
      EXPECT_EQ(lines, 0u);
    }
    if (c.args[1] == "-nobackoff") {
      EXPECT_FALSE(ch.Info(
          srv.addr, [](netAddrInfo* i) { return i && i->connectionFailureStatus; }));  // dropped
    }
  }
}

TEST(ClientConnFailureStatusTest, AnEstablishedConnectionClosesWithTheReason) {
  int hooks = 0;
  // Never freed, because the hook registered below is not removed when the test ends and still
  // refers to it. The test compares against the count taken before the connection is made.
  static std::atomic<int>* ran = new std::atomic<int>(0);
  RegisterConnectionFailureStatusHook([] { ran->fetch_add(1); });
  hooks = ran->load();
  // The server sends the status right after its options; the call is in the
  // table before the reader starts.
  testServer srv({"-after=cfs", "-backoffms=0"});
  auto call = NewCall(11);
  testutil::channelOptions o;
  channel ch({}, o);
  auto nc = ch.cc->netAddrConn(srv.addr);
  nc->active.add(call->id, call);
  clientEventRef ev = Pop(call);
  ASSERT_TRUE(ev);
  // Kind 2 ends a call with a status; kind 1, seen in the reader test, carries a response.
  EXPECT_EQ(ev->kind, 2);
  EXPECT_EQ(ev->status->code, rpcstatus::kUnreachable);
  EXPECT_EQ(ev->status->msg, "too many connections");
  EXPECT_TRUE(nc->isConnectionFailureStatus);
  ASSERT_TRUE(nc->connectionFailureStatus);
  EXPECT_EQ(nc->connectionFailureStatus->reason().message(), "too many connections");
  EXPECT_EQ(ran->load(), hooks + 1);
}

// ---- Lame duck and health.

TEST(ClientConnLameduckTest, IgnoredAnnouncementsKeepTheAddressInTheBalancer) {
  testServer srv({"-after=lameduck"});
  testutil::channelOptions o;
  o.ignoreLameduck = true;
  channel ch({srv.addr}, o);
  auto nc = ch.Current(srv.addr);
  ASSERT_TRUE(Eventually([&] { return ch.Lameduck(srv.addr); }));
  EXPECT_TRUE(nc->lameduck);
  // The entry and the connection do record the announcement. The option only changes what follows
  // from it: the balancer hears of nothing after the Up, and the health stays as it was.
  EXPECT_THAT(ch.balancer->Changes(), ElementsAre("Up " + srv.addr));
  EXPECT_EQ(ch.Health(), "healthy");
}

TEST(ClientConnLameduckTest, ALameduckerIsToldToEnterAndExit) {
  testServer srv({"-after=lameduck"});
  testutil::channelOptions o;
  o.balancer = std::make_shared<testutil::lameduckBalancer>();
  // Buffered, since nobody receives while the test runs: the notes are only counted at the end.
  auto watch = platform::make_chan<bool>(16);
  channel ch({}, o);
  auto unwatch = ch.cc->HealthWatcher()->Watch(watch);
  auto nc = ch.cc->netAddrConn(srv.addr);
  ASSERT_TRUE(Eventually([&] { return ch.Lameduck(srv.addr); }));
  EXPECT_EQ(ch.Health(), "server is in lame-duck mode");
  ch.cc->duck(nc, false);  // what the next options frame would do
  EXPECT_EQ(ch.Health(), "healthy");
  EXPECT_THAT(ch.balancer->Changes(), ElementsAre("Up " + srv.addr, "EnterLameduck " + srv.addr,
                                                  "ExitLameduck " + srv.addr));
  // Setting the same health again tells nobody.
  ASSERT_TRUE(ch.cc->lock());
  ch.cc->setHealth();
  ch.cc->setHealth();
  ch.cc->unlock();
  int notes = 0;
  while (watch->TryRecv()) notes++;
  EXPECT_EQ(notes, 2);  // lame duck, then healthy again
  (void)ch.cc->Close();
  EXPECT_EQ(ch.Health(), "no connections available");
  unwatch();
}

// ---- Waiting and picking.

TEST(ClientConnPickTest, WaitingAndPicking) {
  testServer srv;
  channel ch({});
  {
    auto [a, st] = ch.cc->get(NewCall(1, /*failFast=*/true).get());
    EXPECT_EQ(StatusText(st), "no connections available");
    std::unique_lock<std::mutex> l(ch.cc->mu);
    // Without a call there is nothing to cancel the wait, and wait returns the fail-fast status
    // instead of blocking.
    EXPECT_EQ(StatusText(ch.cc->wait(l, nullptr)), "no connections available");
  }
  {
    // A cancelled call stops waiting with its cancel status.
    auto call = NewCall(2);
    std::pair<std::string, status::StatusPtr> got;
    std::thread t([&] { got = ch.cc->get(call.get()); });
    // Gives the thread time to be waiting inside get, so that the cancellation reaches a waiter
    // and not a call that has yet to start.
    std::this_thread::sleep_for(milliseconds(50));
    call->cancelStatus.StoreFirst(Canned().statusCancelled);
    // Storing the status does not go through the channel. Taking and releasing its lock is what
    // makes the waiting get look at its call again, so that the join can return.
    ASSERT_TRUE(ch.cc->lock());
    ch.cc->unlock();
    t.join();
    EXPECT_EQ(got.second, Canned().statusCancelled);
  }
  {
    // A call that is not fail-fast waits until an address is up.
    auto call = NewCall(3);
    std::atomic<bool> done{false};
    std::pair<std::string, status::StatusPtr> got;
    std::thread t([&] {
      got = ch.cc->get(call.get());
      done = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(done.load());
    ch.cc->netAddrConn(srv.addr);
    t.join();
    EXPECT_EQ(got.first, srv.addr);
    EXPECT_FALSE(got.second);
    ch.cc->put(got.first, call.get());
  }
  {
    // A balancer error is an ERROR status and is not counted.
    ch.balancer->getErr = platform::NewError("picker broke");
    auto [a, st] = ch.cc->get(NewCall(4).get());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, rpcstatus::kError);
    EXPECT_EQ(st->msg, "picker broke");
    ch.balancer->getErr = platform::Error();
  }
  std::lock_guard<std::mutex> l(ch.cc->mu);
  // Of the four gets above only the one that returned an address counts, and the single put
  // matches it. The fail-fast, cancelled and balancer-error calls leave both counters alone.
  EXPECT_EQ(ch.cc->ngets, 1);
  EXPECT_EQ(ch.cc->nputs, 1);
}

// ---- Reading.

TEST(ClientConnReaderTest, ResponsesGoToTheirCallsAndProbesAreAnswered) {
  {
    testServer srv({"-after=respond"});
    channel ch({srv.addr});
    auto nc = ch.Current(srv.addr);
    ASSERT_TRUE(Eventually([&] { return ch.Up(srv.addr); }));
    // No call 7 yet: dropped, and the connection stays.
    ch.Conn(nc)->sendHealthCheck(RPC_Request::HEALTH_CHECK_REQUEST);
    ASSERT_TRUE(Eventually([&] { return srv.Count("type5") >= 1; }));
    // The count shows that the server has read the probe; the pause leaves time for its response
    // to arrive here and be dropped before call 7 exists.
    std::this_thread::sleep_for(milliseconds(200));
    auto call = NewCall(7);
    nc->active.add(7, call);
    ch.Conn(nc)->sendHealthCheck(RPC_Request::HEALTH_CHECK_REQUEST);
    clientEventRef ev = Pop(call);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, 1);
    EXPECT_EQ(ev->resp.id(), 7u);
    EXPECT_TRUE(ev->msg);
    // The frame goes back only after resp and msg have been looked at.
    freeEventFrame(ev);
    EXPECT_EQ(ch.Current(srv.addr), nc);
    // True because the call was still in the table: receiving a response does not take it out.
    EXPECT_TRUE(nc->removeCall(call));
  }
  {
    testServer srv({"-after=probe"});
    channel ch({srv.addr});
    EXPECT_TRUE(Eventually([&] { return srv.Count("type6") >= 1; }));
  }
}

TEST(ClientConnReaderTest, AFlippedChecksumClosesTheConnection) {
  testServer srv({"-after=flip"});
  channel ch({srv.addr});
  auto nc = ch.Current(srv.addr);
  ASSERT_TRUE(Eventually([&] { return ch.Up(srv.addr); }));
  // Two calls, to show that a broken connection ends each call in its table and not just one.
  auto a = NewCall(21), b = NewCall(22);
  nc->active.add(a->id, a);
  nc->active.add(b->id, b);
  // Granted before the connection breaks, so that the redial's backoff can pass and the address
  // comes up again.
  fakeClock::Get().Grant(1);
  ch.Conn(nc)->sendHealthCheck(RPC_Request::HEALTH_CHECK_REQUEST);
  for (auto& call : {a, b}) {
    clientEventRef ev = Pop(call);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, 2);
    EXPECT_THAT(StatusText(ev->status), HasSubstr("header/payload checksum mismatch"));
  }
  auto next = ch.Next(srv.addr, nc);
  ASSERT_TRUE(next);
  EXPECT_TRUE(Eventually([&] { return ch.Up(srv.addr); }));
}

TEST(ClientConnReaderTest, ASilentServerEndsTheConnectionThroughTheHealthChecker) {
  // The 2000 ms given to the server is the 2 s in the status expected below: the client reports
  // the value that the server sent.
  testServer srv({"-after=silent", "-hasfdd", "-hcv=5", "-fddms=2000"});
  channel ch({srv.addr});
  auto nc = ch.Current(srv.addr);
  ASSERT_TRUE(Eventually([&] { return ch.Up(srv.addr); }));
  auto call = NewCall(31);
  nc->active.add(call->id, call);
  clientEventRef ev = Pop(call);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, 2);
  EXPECT_THAT(StatusText(ev->status), HasSubstr("RPC connection timed out: FDD 2s"));
}

// ---- Closing and draining.

TEST(ClientConnCloseTest, CloseEndsEverything) {
  testServer srv;
  auto ch = std::make_unique<channel>(std::vector<std::string>{srv.addr});
  auto cc = ch->cc;
  auto nc = ch->Current(srv.addr);
  ASSERT_TRUE(Eventually([&] { return ch->Up(srv.addr); }));
  auto in = [](platform::Profile* p, const void* o) {
    auto l = p->List();
    return std::find(l.begin(), l.end(), o) != l.end();
  };
  EXPECT_TRUE(in(ClientConnProfile(), cc.get()));
  EXPECT_TRUE(in(NetAddrConnProfile(), nc.get()));
  auto call = NewCall(41);
  nc->active.add(call->id, call);
  // The second Close also succeeds and does nothing more: the balancer's changes below show one
  // Down and one Close.
  EXPECT_FALSE(cc->Close());
  EXPECT_FALSE(cc->Close());
  clientEventRef ev = Pop(call);
  ASSERT_TRUE(ev);
  EXPECT_EQ(StatusText(ev->status), "RPC Client is closing");
  // This call is not fail-fast, yet it returns: a closed channel ends the wait instead of holding
  // the call for an address.
  auto [a, st] = cc->get(NewCall(42).get());
  EXPECT_EQ(StatusText(st), "RPC Client is closing");
  EXPECT_FALSE(cc->netAddrConn(srv.addr));
  // The test still holds references to both objects, so it is Close, not their destruction, that
  // takes them out of the profiles.
  EXPECT_FALSE(in(ClientConnProfile(), cc.get()));
  EXPECT_FALSE(in(NetAddrConnProfile(), nc.get()));
  EXPECT_THAT(ch->balancer->Changes(), ElementsAre("Up " + srv.addr, "Down " + srv.addr, "Close"));
  platform::Error err = Close(nullptr);
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::kUnreachable));
  EXPECT_THAT(err.message(), HasSubstr("cc not connected before closing"));
  EXPECT_EQ(String(static_cast<ClientConn*>(nullptr)), "<nil rpc.ClientConn>");
  EXPECT_EQ(String(static_cast<netAddrConn*>(nullptr)), "<nil rpc.netAddrConn>");
  EXPECT_EQ(cc->String(), "rpc.ClientConn(" + srv.addr + ")");
}

TEST(ClientConnCloseTest, ADrainedConnectionClosesWhenItsLastCallLeaves) {
  testServer srv;
  channel ch({srv.addr});
  auto nc = ch.Current(srv.addr);
  ASSERT_TRUE(Eventually([&] { return ch.Up(srv.addr); }));
  auto call = NewCall(51);
  nc->active.add(call->id, call);
  nc->drain();
  // The call in the table holds the drained connection open. Only after this pause does removing
  // it bring the address down.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(ch.Up(srv.addr));
  EXPECT_TRUE(nc->removeCall(call));
  EXPECT_TRUE(Eventually([&] { return !ch.Up(srv.addr); }));
  {
    std::shared_lock<std::shared_mutex> l(nc->mu);
    EXPECT_TRUE(nc->closing);
    EXPECT_EQ(StatusText(nc->st), "RPC Client is closing");
  }
  EXPECT_FALSE(ch.Current(srv.addr));  // no redial for a drained connection

  // No calls at all: closes at once.
  auto nc2 = ch.cc->netAddrConn(srv.addr);
  fakeClock::Get().Grant(1);
  ASSERT_TRUE(Eventually([&] { return ch.Up(srv.addr); }));
  // With an empty table no later removeCall would come to close the connection, so drain has to do
  // it itself.
  nc2->drain();
  EXPECT_TRUE(Eventually([&] { return !ch.Up(srv.addr); }));
}

// ---- The status record and the outbound exemption.

TEST(ClientConnStatusTest, TheRecordShowsTheAddressConnection) {
  testServer srv({"-label=/hns/far/end"});
  channel ch({srv.addr});
  auto nc = ch.Current(srv.addr);
  ASSERT_TRUE(Eventually([&] { return ch.Up(srv.addr); }));
  // Kept in the table while the page is rendered, so the record is that of a connection with one
  // active call.
  auto call = NewCall(61);
  nc->active.add(call->id, call);
  EXPECT_EQ(nc->ActiveCount(), 1);
  EXPECT_EQ(nc->Listen().State, 1);  // ESTABLISHED
  platform::RecordingResponseWriter w;
  rpcstats::DefaultManager()->RenderStatusTable(w, platform::NewHttpRequest("GET", "/rpcz/client"),
                                                "client", true);
  EXPECT_THAT(w.body(), HasSubstr(srv.addr));
  EXPECT_THAT(w.body(), HasSubstr("/hns/far/end"));
  EXPECT_TRUE(nc->removeCall(call));
  EXPECT_EQ(nc->ActiveCount(), 0);

  struct {
    std::any key;
    bool exempt;
  } keys[] = {{std::any(), false},
              {std::any(proxied::ClientKey{}), true},
              {std::any(true), false},
              {std::any(std::string("proxied")), false}};
  // The keys go to one channel in turn. Only the type held by the std::any decides, so a true bool
  // does not exempt. Since it follows the valid key, that case also shows that a wrong key takes
  // an earlier exemption away.
  for (auto& k : keys) {
    ch.cc->ExemptFromOutboundACL(k.key);
    EXPECT_EQ(ch.cc->IsExempt(), k.exempt);
  }
}

}  // namespace
}  // namespace zb::rpc
