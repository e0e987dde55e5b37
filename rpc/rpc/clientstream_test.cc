// Streams opened through a Client against the test server in a process of
// its own: both directions, their flow control, half-closes, aborts and
// failures from either side, with and without the test security protocol.
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "platform/context.h"
#include "platform/fmt.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/stream.h"
#include "rpc/rpctesting/clientconn_testutil.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/testservice.h"
#include "rpc/rpctesting/teststream.h"
#include "rpctest/testservice.pb.h"

namespace zb::rpc {
namespace testservice = ::zb::rpctesting::testservice;
namespace teststream = ::zb::rpctesting::teststream;
namespace loopbacktest = ::zb::rpctesting::loopbacktest;
namespace testutil = ::zb::rpctesting::testutil;
namespace twoprocess = ::zb::rpctesting::twoprocess;
namespace {

using rpctest::StreamRequest;
using rpctest::StreamResponse;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

using twoprocess::Bytes;
using twoprocess::channel;
using twoprocess::Eventually;
using twoprocess::Secret;
using twoprocess::Text;
using testServer = twoprocess::serverProcess;

// The test service as the client sees it; when `secure`, with every method
// and stream at PRIVACY_AND_INTEGRITY.
const ServiceDesc* Desc(bool secure) {
  Secret();
  static const ServiceDesc* plain = LookupServiceDesc(testservice::kService);
  static const ServiceDesc* strong = [] {
    auto* d = new ServiceDesc(*LookupServiceDesc(testservice::kService));
    for (MethodDesc& m : d->Methods) m.upgradeSecState(secState::PRIVACY_AND_INTEGRITY);
    for (StreamDesc& s : d->Streams) s.upgradeSecState(secState::PRIVACY_AND_INTEGRITY);
    return d;
  }();
  return secure ? strong : plain;
}

// What the stream gives until its end: "D<data bytes>", "N:<note>", then
// "EOF" or the end's status.
std::vector<std::string> Drain(Stream* s) {
  std::vector<std::string> out;
  for (;;) {
    StreamResponse r;
    platform::Error err = s->RecvProto(&r);
    if (err) {
      out.push_back(Text(err));
      return out;
    }
    out.push_back(r.has_note() ? "N:" + r.note() : platform::Sprintf("D%d", r.data().size()));
  }
}

class ClientStreamTest : public ::testing::TestWithParam<std::string> {
 protected:
  bool secure() const { return !GetParam().empty(); }
  std::string note(int n) const {
    return platform::Sprintf("N:eof after %d encrypted=%t", n, secure());
  }
  std::shared_ptr<Stream> Open(channel& ch, std::string_view name, const StreamDesc* sd = nullptr) {
    Client c;
    c.ClientInit(ch.cc.get(), Desc(secure()));
    auto [s, err] =
        c.NewStream(platform::Background(), "/TestService." + std::string(name), sd, {});
    EXPECT_FALSE(err) << Text(err);
    return s;
  }
};

// Ten 40-byte messages each way through grants of 100 (bytes) or 2
// (messages): neither side gets through without the other's token updates.
// Without flow control nothing is counted and nothing waits.
TEST_P(ClientStreamTest, EchoThroughFlowControl) {
  testServer srv;
  channel ch(srv.addr, GetParam());
  struct Case {
    std::string_view stream;
    std::pair<int64_t, bool> quota;
    bool bytes;
  } cases[] = {
      {teststream::kEchoBytes, {100, true}, true},
      {teststream::kEchoMessages, {2, true}, false},
      {teststream::kEchoUnlimited, {0, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    std::shared_ptr<Stream> s = Open(ch, c.stream);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->IsQuotaBytes(), c.bytes);
    EXPECT_EQ(s->SendQuota(), c.quota);
    std::thread sender([&] {
      for (int i = 0; i < 10; ++i) ASSERT_EQ(Text(s->SendProto(Bytes(40))), "OK");
      EXPECT_EQ(Text(s->CloseSend()), "OK");
    });
    std::vector<std::string> want(10, "D38");
    want.push_back(note(10));
    want.push_back("EOF");
    EXPECT_EQ(Drain(s.get()), want);
    sender.join();
    if (!c.quota.second) {
      EXPECT_EQ(s->SendQuota(), c.quota);
    }
    // Both sides closed: the call is over.
    EXPECT_TRUE(Eventually([&] { return ch.Active() == 0; }));
  }
  ASSERT_TRUE(srv.WaitEnds(3));
  EXPECT_EQ(srv.Count("stream_last_code"), 0);
}

// Five 40-byte sends without reading: the server echoes two, blocks on the
// third echo and stops reading, so this side's grant of 100 and the 120 the
// server gave back leave 20 tokens whatever the timing. A non-blocking send
// says so and leaves the stream open; reading lets everything through.
// A message above the whole grant can never go: the stream aborts.
TEST_P(ClientStreamTest, SendsWaitForTokens) {
  testServer srv;
  channel ch(srv.addr, GetParam());
  std::shared_ptr<Stream> s = Open(ch, teststream::kEchoBytes);
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Text(s->SendProto(Bytes(40))), "OK");
  EXPECT_EQ(Text(s->NonBlockingSendProto(Bytes(40))), "not a status: not enough tokens");
  EXPECT_EQ(s->SendQuota(), std::make_pair(int64_t{20}, true));
  EXPECT_EQ(Text(s->CloseSend()), "OK");
  std::vector<std::string> want(5, "D38");
  want.push_back(note(5));
  want.push_back("EOF");
  EXPECT_EQ(Drain(s.get()), want);

  std::shared_ptr<Stream> t = Open(ch, teststream::kEchoBytes);
  ASSERT_TRUE(t);
  EXPECT_EQ(Text(t->SendProto(Bytes(101))), "not a status: not enough tokens");
  StreamResponse r;
  EXPECT_EQ(Text(t->RecvProto(&r)), "1 stream aborted: not enough tokens");
  ASSERT_TRUE(srv.WaitEnds(2));
  EXPECT_EQ(srv.Count("stream_last_code"), 1);
  EXPECT_TRUE(Eventually([&] { return ch.Active() == 0; }));
}

// Without flow control every send goes at once, before anything is read,
// and neither side sends token updates: the server reads this side's ten
// messages and its end of data, nothing more.
TEST_P(ClientStreamTest, UnlimitedStreamNeverWaitsNorGrants) {
  testServer srv;
  channel ch(srv.addr, GetParam());
  std::shared_ptr<Stream> s = Open(ch, teststream::kEchoUnlimited);
  ASSERT_TRUE(s);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Text(s->NonBlockingSendProto(Bytes(100))), "OK");
    EXPECT_EQ(s->SendQuota(), std::make_pair(int64_t{0}, false));
  }
  ASSERT_EQ(Text(s->CloseSend()), "OK");
  std::vector<std::string> want(10, "D98");
  want.push_back(note(10));
  want.push_back("EOF");
  EXPECT_EQ(Drain(s.get()), want);
  ASSERT_TRUE(srv.WaitEnds(1));
  EXPECT_EQ(srv.Count("type4"), 11);
}

// The server closes first: this side reads to EOF and its own direction
// stays open, granted, until it closes too.
TEST_P(ClientStreamTest, ServerHalfClose) {
  testServer srv;
  channel ch(srv.addr, GetParam());
  std::shared_ptr<Stream> s = Open(ch, teststream::kEchoBytes);
  ASSERT_TRUE(s);
  ASSERT_EQ(Text(s->SendProto(Bytes(44, StreamRequest::CLOSE, 2))), "OK");
  EXPECT_THAT(Drain(s.get()), ElementsAre("D42", "D42", "EOF"));
  // 100 bytes and more only pass with the server's grants.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Text(s->SendProto(Bytes(40))), "OK");
  EXPECT_EQ(ch.Active(), 1u);
  EXPECT_EQ(Text(s->CloseSend()), "OK");
  EXPECT_EQ(Text(s->CloseSend()), "not a status: stream closed");
  ASSERT_TRUE(srv.WaitEnds(1));
  EXPECT_EQ(srv.Count("stream_last_code"), 0);
  EXPECT_EQ(srv.Count("stream_last_recv"), 6);
  EXPECT_TRUE(Eventually([&] { return ch.Active() == 0; }));
}

TEST_P(ClientStreamTest, AbortsAndFailuresReachTheOtherSide) {
  testServer srv;
  channel ch(srv.addr, GetParam());
  int ends = 0;
  {
    // This side aborts: the server's handler gets the status.
    std::shared_ptr<Stream> s = Open(ch, teststream::kEchoBytes);
    ASSERT_TRUE(s);
    ASSERT_EQ(Text(s->SendProto(Bytes(40))), "OK");
    StreamResponse r;
    ASSERT_EQ(Text(s->RecvProto(&r)), "OK");
    s->Abort(status::Err(std::make_shared<status::Status>(rpcstatus::APPSpace(), 42, "gave up")));
    EXPECT_EQ(Text(s->RecvProto(&r)), "42 gave up");
    EXPECT_EQ(Text(s->SendProto(Bytes(40))), "42 gave up");
    // An abort of a finished stream changes nothing.
    s->Abort(platform::NewError("again"));
    EXPECT_EQ(Text(s->RecvProto(&r)), "42 gave up");
    ASSERT_TRUE(srv.WaitEnds(++ends));
    EXPECT_EQ(srv.Count("stream_last_code"), 42);
    EXPECT_TRUE(Eventually([&] { return ch.Active() == 0; }));
  }
  struct Case {
    StreamRequest::Action action;
    std::string want;
  } cases[] = {
      {StreamRequest::ABORT, "8 aborted by the server"},
      {StreamRequest::FAIL, "7 boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::shared_ptr<Stream> s = Open(ch, teststream::kEchoBytes);
    ASSERT_TRUE(s);
    ASSERT_EQ(Text(s->SendProto(Bytes(40))), "OK");
    ASSERT_EQ(Text(s->SendProto(Bytes(40, c.action))), "OK");
    // Queued messages come first, then the status.
    EXPECT_THAT(Drain(s.get()), ElementsAre("D38", c.want));
    EXPECT_EQ(Text(s->SendProto(Bytes(40))), c.want);
    EXPECT_TRUE(Eventually([&] { return ch.Active() == 0; }));
    ASSERT_TRUE(srv.WaitEnds(++ends));
  }
}

TEST_P(ClientStreamTest, ServerStreamAnswersOneRequestManyTimes) {
  testServer srv;
  channel ch(srv.addr, GetParam());
  std::shared_ptr<Stream> s = Open(ch, teststream::kRepeat);
  ASSERT_TRUE(s);
  StreamRequest q;
  q.set_data("r");
  q.set_count(50);
  ASSERT_EQ(Text(s->SendProto(q)), "OK");
  ASSERT_EQ(Text(s->CloseSend()), "OK");
  for (int i = 0; i < 50; ++i) {
    StreamResponse r;
    ASSERT_EQ(Text(s->RecvProto(&r)), "OK") << i;
    EXPECT_EQ(r.data(), "r");
    EXPECT_EQ(r.index(), i);
  }
  StreamResponse r;
  EXPECT_EQ(Text(s->RecvProto(&r)), "EOF");
  EXPECT_TRUE(Eventually([&] { return ch.Active() == 0; }));
}

// The caller's context ends the stream's call, and the stream with it.
TEST_P(ClientStreamTest, TheCallersContextEndsTheStream) {
  testServer srv;
  channel ch(srv.addr, GetParam());
  Client c;
  c.ClientInit(ch.cc.get(), Desc(secure()));
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  auto [s, err] = c.NewStream(ctx, "/TestService.EchoBytes", nullptr, {});
  ASSERT_FALSE(err) << Text(err);
  ASSERT_EQ(Text(s->SendProto(Bytes(40))), "OK");
  StreamResponse r;
  ASSERT_EQ(Text(s->RecvProto(&r)), "OK");
  cancel();
  EXPECT_THAT(Text(s->RecvProto(&r)),
              ::testing::StartsWith(platform::Sprintf("%d ", rpcstatus::kCancelled)));
  ASSERT_TRUE(srv.WaitEnds(1));
  EXPECT_EQ(srv.Count("stream_last_code"), rpcstatus::kCancelled);
  EXPECT_TRUE(Eventually([&] { return ch.Active() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Security, ClientStreamTest,
                         ::testing::Values("", std::string(loopbacktest::kProtocol)),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           return p.param.empty() ? std::string("Plain") : std::string("Loopback");
                         });

TEST(ClientStreamOpenTest, HookAndUnknownStreams) {
  Secret();
  auto cc = std::make_unique<ClientConn>();
  Client c;
  c.ClientInit(cc.get(), Desc(false));
  auto [none, err] = c.NewStream(platform::Background(), "/TestService.NoSuch", nullptr, {});
  EXPECT_FALSE(none);
  EXPECT_EQ(Text(err),
            platform::Sprintf("%d unknown stream /TestService.NoSuch", rpcstatus::kClientError));

  std::string method;
  c.SetServiceName("Other");
  c.SetStreamHook([&](const platform::ContextPtr&, const std::string& m, const StreamDesc*,
                      const std::vector<CallOptionRef>&) {
    method = m;
    return std::shared_ptr<Stream>();
  });
  auto [s, herr] = c.NewStream(platform::Background(), "/TestService.EchoBytes", nullptr, {});
  EXPECT_FALSE(herr);
  EXPECT_EQ(method, "/Other.EchoBytes");
}

}  // namespace
}  // namespace zb::rpc
