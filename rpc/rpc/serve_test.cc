// Calls answered by the test server in a process of its own: frame-level
// callers over dialled connections.
#include <signal.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/rpcstatus/rpcstatus.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/fmt.h"
#include "platform/grpc/client.h"
#include "platform/net.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/testservice.h"
#include "rpctest/testservice.pb.h"
#include "testing/e2e/testca.h"

namespace zb::rpc {
namespace testservice = ::zb::rpctesting::testservice;
namespace loopbacktest = ::zb::rpctesting::loopbacktest;
namespace twoprocess = ::zb::rpctesting::twoprocess;
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

using twoprocess::Secret;
using testServer = twoprocess::serverProcess;

// A dialled connection and the frames read from it.
struct caller : twoprocess::dialedConn {
  bool secure = false;

  caller(const std::string& addr, const std::string& security)
      : dialedConn(addr, security), secure(!security.empty()) {
    Dial();
    EXPECT_FALSE(st) << st->msg;
  }

  void Send(RPC_Request& hdr, const google::protobuf::Message* pay,
            std::optional<std::span<const uint8_t>> bytes = std::nullopt) {
    Message* m = msgalloc(1024);
    m->signed_ = m->encrypted = secure;
    writeRPCResp w = writeRPC(c.get(), platform::Background(), m, &hdr, pay, bytes, nullptr,
                              nullptr, false, false, nullptr, nullptr);
    msgfree(m);
    ASSERT_FALSE(w.st && w.st->code != 0) << w.st->msg;
  }
  void Call(uint64_t id, std::string_view method, const rpctest::EchoRequest& q,
            bool suppressDups = false) {
    RPC_Request hdr;
    hdr.set_type(RPC_Request::REQUEST);
    hdr.set_id(id);
    hdr.set_method("/rpctest.TestService/" + std::string(method));
    if (suppressDups) hdr.set_suppress_dups(true);
    Send(hdr, &q);
  }

  struct response {
    RPC_Response h;
    std::string pay;
    bool encrypted = false;
    bool signed_ = false;
  };
  response Read() {
    response r;
    readRPCReq rr = startReadRPC(c.get(), &r.h);
    auto [m, err] = finishReadRPC(c.get(), &r.h, rr.msg, rr.n, rr.err);
    EXPECT_FALSE(err) << err.message();
    if (err) return r;
    r.pay.assign(reinterpret_cast<const char*>(m->pay.data()), m->pay.size());
    r.encrypted = m->encrypted;
    r.signed_ = m->signed_;
    msgfree(m);
    return r;
  }
  // How many bytes arrive before the connection ends.
  size_t RawBytes() {
    uint8_t buf[256];
    size_t n = 0;
    for (;;) {
      auto r = c->rw->Read(std::span<uint8_t>(buf, sizeof buf));
      if (!r.ok()) return n;
      n += *r;
    }
  }
  // Whether the connection ends before another frame arrives.
  bool Ends() {
    RPC_Response h;
    readRPCReq rr = startReadRPC(c.get(), &h);
    auto [m, err] = finishReadRPC(c.get(), &h, rr.msg, rr.n, rr.err);
    if (m) msgfree(m);
    return static_cast<bool>(err);
  }
  // Reads the next frame and decodes its payload into `out`.
  response ReadInto(google::protobuf::Message* out) {
    response r = Read();
    EXPECT_FALSE(prototext::Unmarshal(r.pay, out));
    return r;
  }
};

rpctest::EchoRequest Text(std::string t) {
  rpctest::EchoRequest q;
  q.set_text(std::move(t));
  return q;
}

TEST(ServeTest, EchoAndTheVersionOnlyOnTheFirstResponse) {
  testServer srv;
  caller a(srv.addr, "");
  a.Call(1, testservice::kEcho, Text("hello"));
  rpctest::EchoResponse e;
  auto r1 = a.ReadInto(&e);
  EXPECT_EQ(e.text(), "hello");
  EXPECT_EQ(e.inbound(), "/rpctest.TestService/Echo #1 encrypted=false local=" + srv.addr);
  EXPECT_EQ(r1.h.id(), 1u);
  EXPECT_EQ(r1.h.status(), 0);
  EXPECT_EQ(r1.h.protocol_version(), 2);
  EXPECT_NE(r1.h.server_id(), 0u);
  EXPECT_GT(r1.h.server_start(), 0);

  a.Call(2, testservice::kEcho, Text("again"));
  auto r2 = a.ReadInto(&e);
  EXPECT_EQ(e.text(), "again");
  EXPECT_EQ(r2.h.id(), 2u);
  EXPECT_FALSE(r2.h.has_protocol_version());
  EXPECT_EQ(r2.h.server_id(), r1.h.server_id());

  // A new connection starts over.
  caller b(srv.addr, "");
  b.Call(3, testservice::kEcho, Text("b"));
  EXPECT_EQ(b.Read().h.protocol_version(), 2);
}

TEST(ServeTest, FailuresArriveAsTheirStatus) {
  testServer srv;
  caller a(srv.addr, "");
  a.Call(1, testservice::kFail, Text(""));
  auto r = a.Read();
  EXPECT_EQ(r.h.app_code(), 7);
  EXPECT_EQ(r.h.status(), 6);
  EXPECT_EQ(r.h.canonical_code(), 2);
  EXPECT_EQ(r.h.error_detail(), "boom");
  EXPECT_TRUE(r.pay.empty());

  // A reply that does not encode is replaced by the failure, without payload.
  rpctest::EchoRequest q = Text("x");
  q.set_break_reply(true);
  a.Call(2, testservice::kEcho, q);
  r = a.Read();
  EXPECT_EQ(r.h.id(), 2u);
  EXPECT_NE(r.h.status(), 0);
  EXPECT_THAT(r.h.error_detail(), HasSubstr("required"));
  EXPECT_TRUE(r.pay.empty());

  // An unknown method and an argument that does not decode.
  RPC_Request hdr;
  hdr.set_id(3);
  hdr.set_method("/rpctest.TestService/Nope");
  a.Send(hdr, nullptr);
  r = a.Read();
  EXPECT_EQ(r.h.id(), 3u);
  EXPECT_EQ(r.h.error_code(), rpcstatus::kNoSuchMethod);
  EXPECT_EQ(r.h.error_detail(), "no such method: /rpctest.TestService/Nope");
  RPC_Request bad;
  bad.set_id(4);
  bad.set_method("/rpctest.TestService/Echo");
  const uint8_t truncated[] = {0x0a, 0x7f, 'x'};  // a text of 127 bytes with one present
  a.Send(bad, nullptr, std::span<const uint8_t>(truncated, sizeof truncated));
  r = a.Read();
  EXPECT_EQ(r.h.id(), 4u);
  EXPECT_EQ(r.h.error_code(), rpcstatus::kClientError);
  EXPECT_THAT(r.h.error_detail(), HasSubstr("cannot decode request: "));
  // The connection still serves.
  a.Call(5, testservice::kEcho, Text("still"));
  rpctest::EchoResponse e;
  a.ReadInto(&e);
  EXPECT_EQ(e.text(), "still");
}

TEST(ServeTest, LegacyStreamNumbersItsResponses) {
  testServer srv;
  caller a(srv.addr, "");
  struct Case {
    int breakAt;
  } cases[] = {{-1}, {1}};
  uint64_t id = 1;
  for (const Case& c : cases) {
    rpctest::EchoRequest q = Text("s");
    q.set_count(3);
    q.set_break_at(c.breakAt);
    a.Call(id, testservice::kStream, q);
    for (int i = 0; i < 3; ++i) {
      auto r = a.Read();
      EXPECT_EQ(r.h.id(), id);
      EXPECT_EQ(r.h.seqno(), i) << c.breakAt;
      EXPECT_TRUE(r.h.has_final_response());
      EXPECT_FALSE(r.h.final_response());
      if (i == c.breakAt) {
        // The failed send still took its number.
        EXPECT_NE(r.h.status(), 0);
        EXPECT_TRUE(r.pay.empty());
        continue;
      }
      rpctest::EchoResponse e;
      ASSERT_FALSE(prototext::Unmarshal(r.pay, &e));
      EXPECT_EQ(e.index(), i);
    }
    rpctest::EchoResponse last;
    auto r = a.ReadInto(&last);
    EXPECT_EQ(r.h.seqno(), 3);
    EXPECT_TRUE(r.h.final_response());
    EXPECT_EQ(r.h.status(), 0);
    EXPECT_EQ(last.text(), "done");
    ++id;
  }
}

TEST(ServeTest, CancelFrameEndsTheWaitingHandlersContext) {
  testServer srv;
  caller a(srv.addr, "");
  a.Call(7, testservice::kWait, Text(""));
  for (int i = 0; i < 100 && srv.Count("runs_Wait") < 1; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(srv.Count("runs_Wait"), 1);
  RPC_Request cancel;
  cancel.set_type(RPC_Request::CANCEL_REQUEST);
  cancel.set_id(7);
  a.Send(cancel, nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto r = a.Read();
  // The handler saw its context end (it waits 30 s otherwise), and the call
  // ends cancelled, whatever the handler answered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_EQ(r.h.id(), 7u);
  EXPECT_EQ(r.h.error_code(), rpcstatus::kCancelled);
  EXPECT_EQ(r.h.error_detail(), "cancelled by client");
  EXPECT_TRUE(r.pay.empty());
  // A cancel for a call that is over, or never was, changes nothing.
  cancel.set_id(99);
  a.Send(cancel, nullptr);
  a.Call(8, testservice::kEcho, Text("after"));
  EXPECT_EQ(a.Read().h.id(), 8u);
}

// A second request under the id of a running call is refused, and the
// first call is still the one a cancel reaches.
TEST(ServeTest, ARequestUnderARunningCallsIDIsRefused) {
  testServer srv;
  caller a(srv.addr, "");
  a.Call(5, testservice::kWait, Text(""));
  for (int i = 0; i < 100 && srv.Count("runs_Wait") < 1; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(srv.Count("runs_Wait"), 1);
  a.Call(5, testservice::kEcho, Text("second"));
  auto refused = a.Read();
  EXPECT_EQ(refused.h.id(), 5u);
  EXPECT_EQ(refused.h.error_code(), rpcstatus::kDuplicateRequest);
  EXPECT_EQ(refused.h.status(), 3);  // CLIENT_ERROR
  EXPECT_EQ(refused.h.error_detail(), "call id 5 is already in use");
  EXPECT_TRUE(refused.pay.empty());
  EXPECT_EQ(srv.Count("runs_Echo"), 0);

  RPC_Request cancel;
  cancel.set_type(RPC_Request::CANCEL_REQUEST);
  cancel.set_id(5);
  a.Send(cancel, nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto r = a.Read();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_EQ(r.h.id(), 5u);
  EXPECT_EQ(r.h.error_code(), rpcstatus::kCancelled);
  EXPECT_EQ(r.h.error_detail(), "cancelled by client");
  // Once over, the id serves again.
  a.Call(5, testservice::kEcho, Text("again"));
  rpctest::EchoResponse e;
  a.ReadInto(&e);
  EXPECT_EQ(e.text(), "again");
}

// Ends `c` once `limit` has passed, unless the test is done first; whether
// it had to.
class watchdog {
 public:
  watchdog(conn* c, platform::Duration limit)
      : t_([this, c, limit] {
          std::unique_lock<std::mutex> l(mu_);
          if (!cv_.wait_for(l, limit, [this] { return done_; })) {
            fired_ = true;
            c->close();
          }
        }) {}
  ~watchdog() { Done(); }
  // Whether it fired.
  bool Done() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread t_;
};

// The server keeps a quiet connection busy with keep-alives, as a client
// does, and ends one whose peer sends nothing for a failure-detection delay.
TEST(ServeTest, TheServerChecksTheHealthOfItsConnections) {
  // The checker looks at most once a second; a 4 s delay leaves it two
  // looks between the keep-alive being due (2 s) and the end (4 s), so a
  // late look on a loaded machine still sends one first.
  testServer srv({"-hasfdd", "-fddms=4000"});
  caller a(srv.addr, "");
  watchdog dog(a.c.get(), seconds(30));
  int keepAlives = 0, others = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    RPC_Response h;
    readRPCReq rr = startReadRPC(a.c.get(), &h);
    auto [m, err] = finishReadRPC(a.c.get(), &h, rr.msg, rr.n, rr.err);
    if (err) break;
    msgfree(m);
    (h.type() == RPC_Request::HEALTH_CHECK ? keepAlives : others)++;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(dog.Done()) << "the server never ended the silent connection";
  EXPECT_GE(keepAlives, 1);
  EXPECT_EQ(others, 0);
  EXPECT_GE(took, milliseconds(1000));
}

// Upgrade, handshake and options have a deadline: a peer that sends its
// upgrade a byte at a time is cut off, and what it already sent is lost.
TEST(ServeTest, ASlowUpgradeIsCutOffAtTheSetupDeadline) {
  testServer srv({"-setuptimeout=1s"});
  auto c = platform::DialNet("tcp", srv.addr, seconds(5));
  ASSERT_TRUE(c.ok());
  const std::string upgrade = "POST /rpc HTTP/1.1\r\nUpgrade: rpc\r\n";
  std::atomic<bool> ended{false};
  std::thread trickle([&] {
    for (size_t i = 0; !ended.load(); i = (i + 1) % upgrade.size()) {
      if ((*c)->Write(&upgrade[i], 1).err) return;
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  char ch;
  bool gotEnd = false;
  while (std::chrono::steady_clock::now() - start < seconds(20)) {
    if ((*c)->Read(&ch, 1).err) {
      gotEnd = true;
      break;
    }
  }
  ended = true;
  trickle.join();
  EXPECT_TRUE(gotEnd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(15));
  EXPECT_EQ(srv.Count("conns"), 0);
  // The server itself is still there.
  caller a(srv.addr, "");
  a.Call(1, testservice::kEcho, Text("on"));
  EXPECT_EQ(a.Read().h.id(), 1u);
}

// Served connections are closed: their descriptors go back, a peer still
// sending after a frame the server refused finds the socket closed instead
// of stalling, and running out of descriptors only makes the listener wait.
TEST(ServeTest, ServedConnectionsAreClosedAndLetGo) {
  testServer srv({"-fdlimit=64"});
  const int idle = srv.Count("fds");
  ASSERT_GT(idle, 0);
  for (int i = 0; i < 150; ++i) {
    caller a(srv.addr, "");
    a.Call(1, testservice::kEcho, Text("x"));
    ASSERT_EQ(a.Read().h.id(), 1u) << "connection " << i;
  }
  // Judged on the reading that ended the wait: the server's count moves for
  // a moment while another of its threads holds a descriptor (a connection
  // still being closed, a file being read), so a second reading can catch one.
  int fds = srv.Count("fds");
  for (int i = 0; i < 400 && fds > idle + 1; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    fds = srv.Count("fds");
  }
  EXPECT_LE(fds, idle + 1);

#if !defined(ZB_UBSAN_BUILD)
  // Not in the undefined-behaviour build: its runtime probes memory for a
  // vtable check through a pipe of its own, which a process out of
  // descriptors cannot make, and so reports a sound object as broken.
  {
    // More connections at once than the limit allows: the listener waits
    // for descriptors instead of ending.
    std::vector<std::unique_ptr<platform::TCPConn>> held;
    for (int i = 0; i < 80; ++i) {
      auto c = platform::DialNet("tcp", srv.addr, seconds(5));
      ASSERT_TRUE(c.ok()) << i;
      held.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(milliseconds(300));
  }
#endif
  caller after(srv.addr, "");
  after.Call(2, testservice::kEcho, Text("still serving"));
  EXPECT_EQ(after.Read().h.id(), 2u);

  // A frame that does not decode ends the connection; what the peer sends
  // after it meets a closed socket.
  caller b(srv.addr, "");
  watchdog dog(b.c.get(), seconds(20));
  const std::string junk(12, '\x7f');
  const std::string chunk(1 << 16, 'z');
  platform::Error err = b.c->rw->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()));
  while (!err) {
    err = b.c->rw->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  }
  EXPECT_FALSE(dog.Done()) << "the refused peer's writes stall";
}

std::string Page(int port, const std::string& target) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  auto res = c.Get(target);
  return res ? res->body : "no answer: " + httplib::to_string(res.error());
}

// What the server's request traces show of calls whose requests name no
// trace, and of a call its client cancelled.
TEST(ServeTest, ServerTracesHaveIdsAndTheCancelledCallsEnd) {
  testServer srv({"-http"});
  const int pages = srv.Port("http");
  ASSERT_NE(pages, 0);
  caller a(srv.addr, "");
  a.Call(31, testservice::kEcho, Text("untraced"));
  EXPECT_EQ(a.Read().h.id(), 31u);
  a.Call(32, testservice::kWait, Text(""));
  for (int i = 0; i < 100 && srv.Count("runs_Wait") < 1; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  RPC_Request cancel;
  cancel.set_type(RPC_Request::CANCEL_REQUEST);
  cancel.set_id(32);
  a.Send(cancel, nullptr);
  EXPECT_EQ(a.Read().h.error_code(), rpcstatus::kCancelled);

  const std::string fam = "/requestz?fam=Recv.rpctest.TestService";
  // Every latency bucket's trace has a trace and span id of its own.
  const std::string all = Page(pages, fam + "&b=0&exp=1");
  EXPECT_NE(all.find("trace_id: "), std::string::npos) << all;
  EXPECT_EQ(all.find("trace_id: 0000000000000000"), std::string::npos) << all;
  EXPECT_EQ(all.find(" span_id: 0000000000000000"), std::string::npos) << all;
  // The cancelled call is an error with its cancel, not a success.
  const std::string errors = Page(pages, fam + "&b=8&exp=1");
  EXPECT_NE(errors.find("Wait"), std::string::npos) << errors;
  EXPECT_NE(errors.find("cancelled by client"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("RPC: [OK]"), std::string::npos) << errors;
}

// Handlers that wait for their call's end hold up no other call, however
// many wait, and the threads they ran on serve the next round of calls.
TEST(ServeTest, WaitingHandlersHoldUpNoOtherCall) {
  testServer srv;
  caller a(srv.addr, "");
  constexpr int kWaiting = 40;
  for (int round = 0; round < 2; ++round) {
    const uint64_t base = 1000 * (round + 1);
    for (int i = 0; i < kWaiting; ++i) a.Call(base + i, testservice::kWait, Text(""));
    a.Call(base + 999, testservice::kEcho, Text("through"));
    rpctest::EchoResponse e;
    auto r = a.ReadInto(&e);
    EXPECT_EQ(r.h.id(), base + 999);
    EXPECT_EQ(e.text(), "through");
    for (int i = 0; i < kWaiting; ++i) {
      RPC_Request cancel;
      cancel.set_type(RPC_Request::CANCEL_REQUEST);
      cancel.set_id(base + i);
      a.Send(cancel, nullptr);
    }
    std::set<uint64_t> ended;
    for (int i = 0; i < kWaiting; ++i) {
      auto wr = a.Read();
      EXPECT_EQ(wr.h.error_code(), rpcstatus::kCancelled) << wr.h.id();
      ended.insert(wr.h.id());
    }
    EXPECT_EQ(ended.size(), static_cast<size_t>(kWaiting));
    EXPECT_EQ(*ended.begin(), base);
  }
  EXPECT_EQ(srv.Count("runs_Wait"), 2 * kWaiting);
}

TEST(ServeTest, PrivacyAndIntegrityResponsesAreEncrypted) {
  testServer srv;
  caller a(srv.addr, std::string(loopbacktest::kProtocol));
  ASSERT_EQ(a.c->authInfo->Protocol(), loopbacktest::kProtocol);
  a.Call(1, testservice::kEcho, Text("secret words"));
  rpctest::EchoResponse e;
  auto r = a.ReadInto(&e);
  EXPECT_TRUE(r.encrypted);
  EXPECT_EQ(e.text(), "secret words");
  EXPECT_EQ(e.inbound(), "/rpctest.TestService/Echo #1 encrypted=true local=" + srv.addr);
  EXPECT_EQ(r.h.status(), 0);
}

TEST(ServeTest, DuplicateSuppressionReplaysOnlyToTheSamePeer) {
  testServer srv;
  // The authenticated user is the peer of one, the address of the other.
  caller user(srv.addr, std::string(loopbacktest::kProtocol));
  caller plain(srv.addr, "");
  auto boom = [](caller& c, uint64_t id) {
    c.Call(id, testservice::kFail, Text(""), true);
    auto r = c.Read();
    EXPECT_EQ(r.h.id(), id);
    EXPECT_EQ(r.h.app_code(), 7);
    EXPECT_EQ(r.h.error_detail(), "boom");
  };
  boom(user, 42);
  boom(user, 42);  // replayed
  EXPECT_EQ(srv.Count("runs_Fail"), 1);
  boom(plain, 42);  // another peer: runs again
  EXPECT_EQ(srv.Count("runs_Fail"), 2);
  boom(plain, 42);
  boom(user, 42);
  EXPECT_EQ(srv.Count("runs_Fail"), 2);

  // A success is replayed with its payload; without suppression it runs.
  user.Call(43, testservice::kEcho, Text("first"), true);
  rpctest::EchoResponse e;
  user.ReadInto(&e);
  user.Call(43, testservice::kEcho, Text("second"), true);
  user.ReadInto(&e);
  EXPECT_EQ(e.text(), "first");
  user.Call(43, testservice::kEcho, Text("third"));
  user.ReadInto(&e);
  EXPECT_EQ(e.text(), "third");
}

TEST(ServeTest, RepliesCanLeaveOutTheCallsSecurity) {
  testServer srv;
  caller a(srv.addr, std::string(loopbacktest::kProtocol));
  struct Case {
    bool clear, unsigned_;
    bool wantSigned, wantEncrypted;
  } cases[] = {
      {false, false, true, true},
      {true, false, true, false},
      {false, true, false, false},
      {true, true, false, false},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    rpctest::EchoRequest q = Text("t");
    q.set_reply_clear(c.clear);
    q.set_reply_unsigned(c.unsigned_);
    for (std::string_view method : {testservice::kEcho, testservice::kFail}) {
      a.Call(id, method, q);
      auto r = a.Read();
      EXPECT_EQ(r.h.id(), id);
      EXPECT_EQ(r.signed_, c.wantSigned) << method << " clear=" << c.clear;
      EXPECT_EQ(r.encrypted, c.wantEncrypted) << method << " clear=" << c.clear;
      ++id;
    }
  }
}

TEST(ServeTest, NeedSecurityAsksForItsLevel) {
  testServer srv;
  caller a(srv.addr, "");
  struct Case {
    std::optional<int> level;
    ::rpc::NeedsBetterSecurityLevel::SecurityLevel want;
  } cases[] = {
      {std::nullopt, ::rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY},
      {2, ::rpc::NeedsBetterSecurityLevel::INTEGRITY},
      {4, ::rpc::NeedsBetterSecurityLevel::STRONG_PRIVACY_AND_INTEGRITY},
      {99, ::rpc::NeedsBetterSecurityLevel::NONE},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    rpctest::EchoRequest q;
    if (c.level) q.set_needed_level(*c.level);
    a.Call(id++, testservice::kNeedSecurity, q);
    auto r = a.Read();
    EXPECT_EQ(r.h.error_code(), rpcstatus::kInsufficientSecurity);
    EXPECT_EQ(r.h.error_detail(), "needs better security");
    ASSERT_TRUE(
        r.h.error_payload().HasExtension(::rpc::NeedsBetterSecurityLevel::message_set_extension));
    EXPECT_EQ(r.h.error_payload()
                  .GetExtension(::rpc::NeedsBetterSecurityLevel::message_set_extension)
                  .needed_security_level(),
              c.want);
  }
  EXPECT_EQ(srv.Count("runs_NeedSecurity"), 4);
}

TEST(ServeTest, DroppedRequestsEndTheirConnectionBeforeAnyAnswer) {
  testServer srv({"-drop=2"});
  for (int i = 0; i < 2; ++i) {
    caller a(srv.addr, "");
    a.Call(1, testservice::kEcho, Text("lost"));
    EXPECT_TRUE(a.Ends());
  }
  EXPECT_EQ(srv.Count("dropped"), 2);
  EXPECT_EQ(srv.Count("runs_Echo"), 0);
  caller a(srv.addr, "");
  a.Call(1, testservice::kEcho, Text("kept"));
  rpctest::EchoResponse e;
  a.ReadInto(&e);
  EXPECT_EQ(e.text(), "kept");

  // A stream dropped after its first response.
  rpctest::EchoRequest q = Text("s");
  q.set_count(3);
  q.set_drop_after(1);
  a.Call(2, testservice::kStream, q);
  auto r = a.Read();
  EXPECT_EQ(r.h.id(), 2u);
  EXPECT_FALSE(r.h.final_response());
  EXPECT_TRUE(a.Ends());
  EXPECT_EQ(srv.Count("dropped"), 2);

  // The methods that drop: one before any byte, one after a few.
  for (std::string_view method : {testservice::kDrop, testservice::kPartial}) {
    caller b(srv.addr, std::string(loopbacktest::kProtocol));
    b.Call(3, method, Text("cut"));
    EXPECT_EQ(b.RawBytes(), method == testservice::kDrop ? 0u : 16u) << method;
    EXPECT_EQ(srv.Count("runs_" + std::string(method)), 1);
  }
}

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) out += platform::Sprintf("%02x", ch);
  return out;
}

std::string ScriptFrame(uint8_t flags, const RPC_Response& h, std::string_view pay) {
  const std::string hb = h.SerializeAsString();
  std::string out(1, static_cast<char>(flags));
  for (std::string_view part : {std::string_view(hb), pay}) {
    out += static_cast<char>(part.size() >> 8);
    out += static_cast<char>(part.size() & 0xff);
    out += part;
  }
  return out;
}

TEST(ServeTest, AScriptAnswersTheNextRequest) {
  testServer srv;
  EXPECT_EQ(srv.Ask("script abc"), "bad script\n");
  EXPECT_EQ(srv.Ask("script zz"), "bad script\n");
  RPC_Response first;
  first.set_id(1234);  // replaced by the request's id
  first.set_final_response(false);
  first.set_seqno(5);
  RPC_Response second;
  second.set_id(99);
  second.set_app_code(3);
  std::string script = ScriptFrame(0, first, "abc") + ScriptFrame(0x01 | 0x04, second, "") +
                       ScriptFrame(0x02, RPC_Response(), "x");
  script += ScriptFrame(0x08, RPC_Response(), "") + ScriptFrame(0, RPC_Response(), "never sent");
  ASSERT_EQ(srv.Ask("script " + Hex(script)), "ok\n");

  caller a(srv.addr, std::string(loopbacktest::kProtocol));
  a.Call(7, testservice::kEcho, Text("scripted"));
  auto r = a.Read();
  EXPECT_EQ(r.h.id(), 7u);
  EXPECT_EQ(r.h.seqno(), 5);
  EXPECT_EQ(r.pay, "abc");
  EXPECT_TRUE(r.encrypted);
  r = a.Read();
  EXPECT_EQ(r.h.id(), 99u);
  EXPECT_EQ(r.h.app_code(), 3);
  EXPECT_FALSE(r.signed_);
  r = a.Read();
  EXPECT_EQ(r.h.id(), 7u);
  EXPECT_EQ(r.pay, "x");
  EXPECT_TRUE(r.signed_);
  EXPECT_FALSE(r.encrypted);
  r = a.Read();
  EXPECT_EQ(r.h.id(), 7u);
  EXPECT_TRUE(r.pay.empty());
  EXPECT_TRUE(a.Ends());
  EXPECT_EQ(srv.Count("scripted"), 1);
  EXPECT_EQ(srv.Count("runs_Echo"), 0);

  // One script answers one request; without a drop the request is then
  // served.
  const std::string truncated(
      "\x00\x00\x05"
      "ab",
      5);  // a header cut short: an empty one
  ASSERT_EQ(srv.Ask("script " + Hex(ScriptFrame(0, first, "abc") + truncated)), "ok\n");
  caller b(srv.addr, "");
  b.Call(8, testservice::kEcho, Text("served"));
  EXPECT_EQ(b.Read().pay, "abc");
  r = b.Read();
  EXPECT_EQ(r.h.id(), 8u);
  EXPECT_FALSE(r.h.has_final_response());
  EXPECT_TRUE(r.pay.empty());
  rpctest::EchoResponse e;
  b.ReadInto(&e);
  EXPECT_EQ(e.text(), "served");
  b.Call(9, testservice::kEcho, Text("again"));
  b.ReadInto(&e);
  EXPECT_EQ(e.text(), "again");
  EXPECT_EQ(srv.Count("scripted"), 2);
}

TEST(ServeTest, GRPCEchoWithoutSecurityAndOverTLS) {
  auto ca = e2e::MakeCA("rpc test root");
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  auto cert = e2e::MakeServerCert(*ca, {"localhost"});
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  const std::string certFile = Secret().dir + "/grpc.crt", keyFile = Secret().dir + "/grpc.key";
  ASSERT_FALSE(platform::WriteFile(certFile, cert->cert_pem, 0600));
  ASSERT_FALSE(platform::WriteFile(keyFile, cert->key_pem, 0600));

  testServer srv({"-grpc", "-grpccert=" + certFile, "-grpckey=" + keyFile});
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca->cert_pem;
  struct Case {
    const char* name;
    std::shared_ptr<grpc::ChannelCredentials> creds;
  } cases[] = {
      {"grpc", grpc::InsecureChannelCredentials()},
      {"grpctls", grpc::SslCredentials(tls)},
  };
  for (const Case& c : cases) {
    const int port = srv.Port(c.name);
    ASSERT_GT(port, 0) << c.name;
    auto ch = rpcstack::Channel::Dial(platform::Sprintf("127.0.0.1:%d", port), c.creds);
    ASSERT_TRUE(ch.ok()) << ch.error().message();
    rpctest::EchoResponse e;
    platform::Error err = (*ch)->Invoke(platform::Background(), "/rpctest.TestService/Echo",
                                        Text("over grpc"), &e, {});
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(e.text(), "over grpc") << c.name;
  }
  // A client that does not trust the server's CA gets no answer.
  auto other = e2e::MakeCA("other root");
  tls.pem_root_certs = other->cert_pem;
  auto ch = rpcstack::Channel::Dial(platform::Sprintf("127.0.0.1:%d", srv.Port("grpctls")),
                                    grpc::SslCredentials(tls));
  ASSERT_TRUE(ch.ok());
  rpctest::EchoResponse e;
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), seconds(5));
  EXPECT_TRUE((*ch)->Invoke(ctx, "/rpctest.TestService/Echo", Text("x"), &e, {}));
  cancel();
}

}  // namespace
}  // namespace zb::rpc
