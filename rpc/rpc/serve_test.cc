// Calls answered by the test server in a process of its own: frame-level
// callers over dialled connections.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rpcstatus/rpcstatus.h"
#include "base/zunderby/testinit.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/fmt.h"
#include "platform/net.h"
#include "platform/prototext/codec.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpc/loopbacktest.h"
#include "rpc/rpc/testservice.h"
#include "rpctest/testservice.pb.h"
#include "testing/rpc_testserver.h"

namespace zb::rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

struct secretDir {
  secretDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/rpcserveXXXXXX";
    dir = ::mkdtemp(base.data()) ? base : std::string();
    secret = *loopbacktest::NewSecret();
    path = *loopbacktest::WriteSecretFile(dir, secret);
    loopbacktest::Register(secret);
  }
  ~secretDir() { std::filesystem::remove_all(dir); }
  std::string dir, path;
  loopbacktest::Secret secret;
};
secretDir& Secret() {
  zunderby::testinit::Start();
  static auto* s = new secretDir;
  return *s;
}

// The server process, given this run's secret file.
struct testServer : twoprocess::testServerProcess {
  explicit testServer(std::vector<std::string> args = {})
      : testServerProcess(WithSecret(std::move(args))) {}
  static std::vector<std::string> WithSecret(std::vector<std::string> args) {
    args.push_back("-secret=" + Secret().path);
    return args;
  }
};

// A dialled connection and the frames read from it.
struct caller {
  std::unique_ptr<ClientConn> cc = std::make_unique<ClientConn>();
  std::shared_ptr<netAddrInfo> info = std::make_shared<netAddrInfo>();
  std::shared_ptr<netAddrConn> nc = std::make_shared<netAddrConn>();
  std::shared_ptr<conn> c;
  bool secure = false;

  caller(const std::string& addr, const std::string& security) : secure(!security.empty()) {
    Secret();
    cc->addr = addr;
    cc->security = security;
    info->cc = cc.get();
    cc->infos[addr] = info;
    nc->cc = cc.get();
    nc->protocol = "tcp";
    nc->addr = addr;
    nc->timeout = seconds(10);
    nc->security = security;
    nc->connStatus = rpcstats::DefaultManager()->NewClientConnStatus(addr);
    info->nc = nc;
    status::StatusPtr st;
    std::tie(c, st) = nc->dial();
    EXPECT_FALSE(st) << st->msg;
  }
  ~caller() {
    if (c) {
      c->close();
      // The write queue's batch writer may still be leaving its loop.
      static auto* kept = new std::vector<std::shared_ptr<conn>>;
      kept->push_back(std::move(c));
    }
    if (nc->connStatus) rpcstats::DefaultManager()->RemoveClientConnStatus(nc->connStatus);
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
  };
  response Read() {
    response r;
    readRPCReq rr = startReadRPC(c.get(), &r.h);
    auto [m, err] = finishReadRPC(c.get(), &r.h, rr.msg, rr.n, rr.err);
    EXPECT_FALSE(err) << err.message();
    if (err) return r;
    r.pay.assign(reinterpret_cast<const char*>(m->pay.data()), m->pay.size());
    r.encrypted = m->encrypted;
    msgfree(m);
    return r;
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
  rpctest::WaitResponse w;
  const auto start = std::chrono::steady_clock::now();
  auto r = a.ReadInto(&w);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_EQ(r.h.id(), 7u);
  EXPECT_EQ(w.ended(), "context canceled");
  // A cancel for a call that is over, or never was, changes nothing.
  cancel.set_id(99);
  a.Send(cancel, nullptr);
  a.Call(8, testservice::kEcho, Text("after"));
  EXPECT_EQ(a.Read().h.id(), 8u);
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

}  // namespace
}  // namespace zb::rpc
