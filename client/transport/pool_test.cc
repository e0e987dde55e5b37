/*
 * Tests the connection pools, the per-call token metadata, the Tarnway checks and the socket
 * timeout option. The pool and metadata tests need no server: idle channels are told apart by
 * pointer, and fixed or failing token sources stand behind the metadata. The timeout and LiveTest
 * cases run a scripted logging service on loopback and make a real streaming call, since socket
 * options, byte counts and the effect of closing show only on a working connection.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "api/zunderby/logging/v2/loggingpb/logging_client.h"
#include "client/transport/dial.h"
#include "client/transport/dial_internal.h"
#include "client/transport/stats.h"
#include "platform/grpc/status.h"
#include "platform/oauth2_token.h"
#include "testing/e2e/fake_logging.h"

namespace zb::transport {
namespace {

using namespace std::chrono_literals;
using platform::Error;
namespace logv2 = ::zunderby::logging::v2;

// A channel that never connects: only its identity matters.
std::shared_ptr<DialedConn> Idle() {
  auto ch = rpcstack::Channel::Dial("127.0.0.1:1", grpc::InsecureChannelCredentials());
  EXPECT_TRUE(ch.ok());
  // No default call options and no statistics, so the connection goes straight to the channel.
  return std::make_shared<DialedConn>(*ch, std::vector<rpcstack::CallOption>{}, false);
}

// Turns n picks into positions in `conns` by comparing pointers. A connection that is not in the
// list adds nothing, so a wrong pick shows up as a shorter result and not as a bad index.
std::vector<int> Picks(roundRobinConnPool& pool,
                       const std::vector<std::shared_ptr<DialedConn>>& conns, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    auto c = pool.Conn();
    for (size_t j = 0; j < conns.size(); ++j) {
      if (c == conns[j]) out.push_back(static_cast<int>(j));
    }
  }
  return out;
}

TEST(RoundRobinConnPool, PicksStartAtIndexOneAndWrapAt2To32) {
  std::vector<std::shared_ptr<DialedConn>> three = {Idle(), Idle(), Idle()};
  roundRobinConnPool p3;
  // The vector keeps its own references to the connections, which Picks later compares with what
  // the pool hands out.
  for (auto& c : three) p3.Append(c);
  EXPECT_EQ(p3.Num(), 3);
  // The counter is raised before it is used, so the first pick is index 1 and index 0 comes last
  // in each round.
  EXPECT_EQ(Picks(p3, three, 6), (std::vector<int>{1, 2, 0, 1, 2, 0}));

  std::vector<std::shared_ptr<DialedConn>> two = {Idle(), Idle()};
  roundRobinConnPool p2;
  for (auto& c : two) p2.Append(c);
  EXPECT_EQ(Picks(p2, two, 4), (std::vector<int>{1, 0, 1, 0}));

  // 2^32 is not a multiple of 3: the counter's wrap repeats a channel.
  p3.SetCounterForTesting(0xFFFFFFFEu);
  // The next counter values are 4294967295, 0 and 1. The first is a multiple of 3, so the
  // remainders are 0, 0 and 1: connection 0 is picked twice running, and nothing goes out of
  // range.
  EXPECT_EQ(Picks(p3, three, 3), (std::vector<int>{0, 0, 1}));
}

TEST(RoundRobinConnPool, CloseClosesEveryChannelAndCollectsFailures) {
  std::vector<std::shared_ptr<DialedConn>> conns = {Idle(), Idle(), Idle()};
  roundRobinConnPool pool;
  for (auto& c : conns) pool.Append(c);
  // Closing the middle connection beforehand gives the pool exactly one failure, with connections
  // on both sides of it.
  ASSERT_FALSE(conns[1]->Close());  // closing again fails
  Error err = pool.Close();
  ASSERT_TRUE(err);
  // A single failure is shown with its own text and no count after it.
  EXPECT_EQ(err.message(), rpcstack::ErrClientConnClosing().message());
  // A second close fails, so an error here proves that the pool had closed this connection. The
  // check on the last one shows that the loop went on past the failure in the middle.
  EXPECT_TRUE(conns[0]->Close()) << "every channel was closed";
  EXPECT_TRUE(conns[2]->Close());
  // By now all three are closed, so each fails: the first text is shown and 3 - 1 = 2 others are
  // counted.
  EXPECT_EQ(pool.Close().message(),
            rpcstack::ErrClientConnClosing().message() + " (and 2 other errors)");
}

// Covers each wording of the message: none, one, one other, and several others. The rows with nil
// errors show that only real failures are counted, so a nil followed by "b" reads as "b" alone.
TEST(MultiError, Texts) {
  Error a = platform::NewError("a"), b = platform::NewError("b"), c = platform::NewError("c");
  struct Case {
    std::vector<Error> errs;
    std::string want;
  } cases[] = {
      {{}, "(0 errors)"},
      {{Error(), Error()}, "(0 errors)"},
      {{a}, "a"},
      {{Error(), b}, "b"},
      {{a, b}, "a (and 1 other error)"},
      {{a, b, c}, "a (and 2 other errors)"},
  };
  for (const auto& tc : cases) EXPECT_EQ(multiError(tc.errs).Message(), tc.want);
}

// Always fails with a known text, so a test can check that the error comes through unchanged.
class FailingSource final : public platform::TokenSource {
 public:
  platform::Result<platform::Token> Token() override {
    return platform::NewError("no token today");
  }
};

TEST(GrpcTokenSource, MetadataPerCall) {
  platform::Token t;
  t.access_token = "tok";
  // Given in lower case on purpose: the header is expected to start with "Bearer", so the type is
  // normalised on the way.
  t.token_type = "bearer";
  auto ts = platform::StaticTokenSource(t);

  // An empty quota project or request reason leaves its header out altogether; it is not sent with
  // an empty value.
  auto bare = grpcTokenSource(ts, "", "").GetRequestMetadata();
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, (std::map<std::string, std::string>{{"authorization", "Bearer tok"}}));

  auto full = grpcTokenSource(ts, "qp", "why").GetRequestMetadata();
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (std::map<std::string, std::string>{{"authorization", "Bearer tok"},
                                                       {"x-zund-user-project", "qp"},
                                                       {"x-zund-request-reason", "why"}}));
  EXPECT_TRUE(grpcTokenSource(ts, "", "").RequireTransportSecurity());

  // The quota project is set, yet the result is the token's error and not metadata that lacks the
  // authorization entry.
  auto failed = grpcTokenSource(std::make_shared<FailingSource>(), "qp", "").GetRequestMetadata();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no token today");
}

TEST(Tarnway, EndpointAndTokenChecks) {
  // An endpoint qualifies when it has no "://" at all or starts with the dns prefix. An empty one
  // and those with another scheme do not.
  for (auto [ep, want] :
       std::vector<std::pair<std::string, bool>>{{"", false},
                                                 {"logging.example.test:443", true},
                                                 {"dns:///logging.example.test:443", true},
                                                 {"xds:///logging.example.test", false},
                                                 {"https://logging.example.test", false}}) {
    EXPECT_EQ(checkTarnwayEndPoint(ep), want) << ep;
  }
  // The xds form keeps only the host, so ":443" is dropped. The next check has no port to split
  // off and keeps the endpoint whole.
  EXPECT_EQ(TarnwayTarget("h.example.test:443", true),
            "zunderby-c2p-experimental:///h.example.test");
  EXPECT_EQ(TarnwayTarget("h.example.test", true), "zunderby-c2p-experimental:///h.example.test");
  EXPECT_EQ(TarnwayTarget("h.example.test:443", false), "dns:///h.example.test:443");
  // An endpoint that already has the dns prefix must not get it twice.
  EXPECT_EQ(TarnwayTarget("dns:///h.example.test:443", false), "dns:///h.example.test:443");

  internal::DialSettings ds;
  platform::Token meta;
  meta.access_token = "t";
  meta.extra["oauth2.zunderby.tokenSource"] = "compute-metadata";
  meta.extra["oauth2.zunderby.serviceAccount"] = "default";
  EXPECT_TRUE(isTokenSourceTarnwayCompatible(platform::StaticTokenSource(meta), ds));
  // Differs from the accepted token in the account alone, so the refusal can come only from that
  // field.
  platform::Token other = meta;
  other.extra["oauth2.zunderby.serviceAccount"] = "robot@example.test";
  EXPECT_FALSE(isTokenSourceTarnwayCompatible(platform::StaticTokenSource(other), ds));
  platform::Token plain;
  plain.access_token = "t";
  // The token is valid but says nothing about where it came from, and missing extras count as a
  // refusal.
  EXPECT_FALSE(isTokenSourceTarnwayCompatible(platform::StaticTokenSource(plain), ds));
  EXPECT_FALSE(isTokenSourceTarnwayCompatible(std::make_shared<FailingSource>(), ds));
  EXPECT_FALSE(isTokenSourceTarnwayCompatible(nullptr, ds));
  // Lifts the checks on the token's origin and account, so the token refused above now passes. A
  // source is still needed, and it must still deliver a token.
  ds.AllowNonDefaultServiceAccount = true;
  EXPECT_TRUE(isTokenSourceTarnwayCompatible(platform::StaticTokenSource(other), ds));
}

// The TCP_USER_TIMEOUT values of this process's client sockets connected to
// loopback `port`, found by scanning its descriptors.
std::vector<unsigned int> UserTimeoutsOfSocketsTo(int port) {
  std::vector<unsigned int> out;
  // Linux lists a process's open descriptors here, one entry named by number for each. The listing
  // holds a descriptor of its own, which the socket test below drops because it is a directory.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    struct stat st;
    // Other threads may close a descriptor between the listing and this call, so a failure means
    // skip, not an error.
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // gRPC's sockets are often IPv6 ones with a v4-mapped address.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // A listening socket has no peer and fails here, which drops the fake service's own listener.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int peer_port = -1;
    if (peer.ss_family == AF_INET)
      peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6)
      peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    // Leaves the client's end only. A socket the service accepted has the client's temporary port
    // as its peer, not the service's port.
    if (peer_port != port) continue;
    unsigned int v = 0;
    socklen_t vlen = sizeof v;
    // The kernel gives the value in milliseconds; 0 means that the system's default applies.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &v, &vlen) == 0) out.push_back(v);
  }
  return out;
}

// The option reaches the channel's real socket; without it the socket keeps
// the system's default.
TEST(TimeoutDialer, SetsTheUserTimeoutOnTheChannelsSocket) {
  for (const bool with_option : {true, false}) {
    e2e::FakeLoggingService svc;
    logv2::TailLogEntriesResponse r;
    r.add_entries()->set_text_payload("hello");
    svc.SetScript({e2e::TailStep::Send(r, 1)});
    auto port = svc.StartInsecure();
    ASSERT_TRUE(port.ok());
    internal::GRPCDialConfig cfg;
    // The factory returns a dial option, which is run by hand on the config. What it sets reaches
    // the channel through cfg.args in the Dial call.
    if (with_option) timeoutDialerOption()(&cfg);
    auto ch = rpcstack::Channel::Dial("127.0.0.1:" + std::to_string(*port),
                                      grpc::InsecureChannelCredentials(), cfg.args);
    ASSERT_TRUE(ch.ok());
    auto pool = std::make_shared<singleConnPool>(
        std::make_shared<DialedConn>(*ch, std::vector<rpcstack::CallOption>{}, true));
    auto client = loggingpb::NewLoggingServiceV2Client(pool);
    auto s = client->TailLogEntries(platform::Background());
    ASSERT_TRUE(s.ok());
    logv2::TailLogEntriesRequest req;
    req.add_resource_names("projects/p");
    ASSERT_FALSE((*s)->Send(req));
    // Receiving a message proves that the connection is up. Scanning earlier could find no socket,
    // because a channel may connect later than it is made.
    ASSERT_TRUE((*s)->Recv().ok());  // connected and working
    // Compares whole vectors, so the test also demands exactly one client socket to this port. The
    // pass without the option guards against a value that would have been there anyway.
    EXPECT_EQ(UserTimeoutsOfSocketsTo(*port),
              std::vector<unsigned int>{
                  with_option ? static_cast<unsigned int>(kTCPUserTimeout.count()) : 0u})
        << (with_option ? "with" : "without") << " the option";
    ASSERT_FALSE((*s)->CloseSend());
    // Drops the stream first, so no call is still open when the pool closes and the service stops.
    s->reset();
    (void)pool->Close();
    svc.Stop();
  }
}

// Against the fake service in plain text: statistics, and what closing does
// to calls in flight.
class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logv2::TailLogEntriesResponse r;
    r.add_entries()->set_text_payload("hello");
    // Two scripted messages: the statistics test counts the bytes of both, and the closing test
    // reads both before it closes the pool.
    svc_.SetScript({e2e::TailStep::Send(r, 2)});
    auto port = svc_.StartInsecure();
    ASSERT_TRUE(port.ok());
    auto ch = rpcstack::Channel::Dial("127.0.0.1:" + std::to_string(*port),
                                      grpc::InsecureChannelCredentials());
    ASSERT_TRUE(ch.ok());
    // Statistics are switched on here, so calls go through the counting wrapper; without it the
    // first test would see no change.
    conn_ = std::make_shared<DialedConn>(*ch, std::vector<rpcstack::CallOption>{}, true);
    pool_ = std::make_shared<singleConnPool>(conn_);
  }
  void TearDown() override { svc_.Stop(); }

  // Members are destroyed in reverse order, so the service declared first outlives the connection
  // and the pool.
  e2e::FakeLoggingService svc_;
  std::shared_ptr<DialedConn> conn_;
  std::shared_ptr<ConnPool> pool_;
};

TEST_F(LiveTest, StatisticsCountCallsCodesAndBytes) {
  const std::string method = "/zunderby.logging.v2.LoggingServiceV2/TailLogEntries";
  // Earlier tests in the process may have used the same method, so the test compares differences
  // with this snapshot and not totals.
  MethodStats before = ClientStatsSnapshot()[method];
  auto client = loggingpb::NewLoggingServiceV2Client(pool_);
  {
    auto s = client->TailLogEntries(platform::Background());
    ASSERT_TRUE(s.ok());
    logv2::TailLogEntriesRequest req;
    req.add_resource_names("projects/p");
    ASSERT_FALSE((*s)->Send(req));
    ASSERT_TRUE((*s)->Recv().ok());
    ASSERT_TRUE((*s)->Recv().ok());
    // Ends only the sending side. The call itself is still open when the stream is destroyed at
    // the end of the block.
    ASSERT_FALSE((*s)->CloseSend());
  }  // dropped before its end: counted as cancelled
  MethodStats after = ClientStatsSnapshot()[method];
  EXPECT_EQ(after.started - before.started, 1u);
  EXPECT_EQ(after.ended - before.ended, 1u);
  // The counts are indexed by gRPC status code, where 1 is CANCELLED.
  EXPECT_EQ(after.codes[1] - before.codes[1], 1u);
  logv2::TailLogEntriesRequest req;
  req.add_resource_names("projects/p");
  // Bytes are those of the serialized message, without the prefix that gRPC puts before each
  // message on the wire.
  EXPECT_EQ(after.bytes_sent - before.bytes_sent, req.ByteSizeLong());
  logv2::TailLogEntriesResponse r;
  r.add_entries()->set_text_payload("hello");
  // Two responses were read, each the same size as the one rebuilt here.
  EXPECT_EQ(after.bytes_received - before.bytes_received, 2 * r.ByteSizeLong());
}

TEST_F(LiveTest, ClosingThePoolEndsItsCallsAndHalfCloseAfterwardsIsQuiet) {
  auto client = loggingpb::NewLoggingServiceV2Client(pool_);
  auto s = client->TailLogEntries(platform::Background());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Send(logv2::TailLogEntriesRequest()));
  ASSERT_TRUE((*s)->Recv().ok());
  // Both scripted messages are taken before the close, so the next Recv has none left to return
  // and must report how the call ended.
  ASSERT_TRUE((*s)->Recv().ok());
  ASSERT_FALSE(pool_->Close());
  auto r = (*s)->Recv();
  ASSERT_FALSE(r.ok());
  // Closing the channel ends the open call with a cancelled status, which the reader sees as an
  // error and not as a normal end of stream.
  EXPECT_EQ(rpcstack::CodeOf(r.error()), rpcstack::Code::kCanceled);
  EXPECT_FALSE((*s)->CloseSend()) << "half-closing an ended call reports no failure";
  EXPECT_TRUE(pool_->Close()) << "a second close fails";
}

}  // namespace
}  // namespace zb::transport
