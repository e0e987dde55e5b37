#include "rpc/rpc/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status/status.h"
#include "platform/fmt.h"
#include "platform/net.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpc/rpc.h"
#include "testing/logcapture.h"

namespace zb::rpc {
namespace {

std::pair<std::unique_ptr<fdSocket>, std::unique_ptr<fdSocket>> SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {std::make_unique<fdSocket>(fds[0]), std::make_unique<fdSocket>(fds[1])};
}

TEST(NoAuth, RefusesEveryKeyedOperationWithItsLine) {
  platform::Error err(status::Err(Canned().statusSecurityRequiredClient));
  noAuth a(err, "10.0.0.1:80");
  EXPECT_EQ(a.SessionID(), 0u);
  EXPECT_EQ(a.Protocol(), "");
  EXPECT_EQ(a.SignatureLen(), 0);
  EXPECT_EQ(a.RemotePeer().User, "");
  EXPECT_FALSE(a.ClientHandshake(nullptr));
  EXPECT_FALSE(a.ServerHandshake(nullptr));
  auto cc = a.CheckCall(nullptr, "/S.M", nullptr);
  ASSERT_TRUE(cc.ok());
  EXPECT_TRUE(cc->empty());

  testutil::LogCapture logs;
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(a.Sign(Buf(), b).error(), err);
  EXPECT_EQ(a.Verify(b, b), err);
  EXPECT_EQ(a.Encrypt(Buf(), b).error(), err);
  EXPECT_EQ(a.Decrypt(Buf(), b).error(), err);
  EXPECT_EQ(a.DelegationToken({}).error(), err);
  EXPECT_EQ(a.VerifyDelegationToken("t").error(), err);
  const std::string e = err.message();
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "E cannot sign packet for 10.0.0.1:80: " + e,
                              "E cannot verify packet sent by 10.0.0.1:80: " + e,
                              "E cannot encrypt packet for 10.0.0.1:80: " + e,
                              "E cannot decrypt packet sent by 10.0.0.1:80: " + e,
                          }));
}

TEST(Conn, TextFormsAndSides) {
  EXPECT_EQ(String(static_cast<const conn*>(nullptr)), "rpc.conn(nil)");
  auto [a, b] = SocketPair();
  conn c(false, std::move(a), "127.0.0.1:5", "t @1s", nullptr);
  EXPECT_EQ(c.String(), "rpc.conn(client, 127.0.0.1:5, t @1s)");
  conn s(true, std::move(b), "", "", nullptr);
  EXPECT_EQ(s.String(), "rpc.conn(nil)");
  EXPECT_EQ(SideString(true), "server");
  EXPECT_EQ(c.recvLimit, DefaultReceiveLimit());
}

// Calls that share a connection must not wait for each other's
// acknowledgements: both ends of a TCP connection send small frames at once.
// Other sockets are left as they are.
TEST(Conn, TCPConnectionsSendSmallFramesAtOnce) {
  auto noDelay = [](int fd) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    return v;
  };
  auto l = platform::ListenLoopback();
  ASSERT_TRUE(l.ok()) << l.error().message();
  auto dialed = platform::DialNetFD("tcp", platform::Sprintf("127.0.0.1:%d", (*l)->Port()));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  auto accepted = (*l)->AcceptFD();
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  ASSERT_EQ(noDelay(*dialed), 0);
  conn client(false, newTCPSocket(*dialed), "127.0.0.1:1", "", nullptr);
  conn server(true, newTCPSocket(*accepted), "127.0.0.1:2", "", nullptr);
  EXPECT_NE(noDelay(*dialed), 0);
  EXPECT_NE(noDelay(*accepted), 0);

  auto [a, b] = SocketPair();
  conn local(false, std::move(a), "x", "", nullptr);
  EXPECT_EQ(local.rw->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2)),
            platform::Error());
}

// The buffered reader hands out what it holds before it reads again, reads
// large requests straight into place, and tells a clean end of the stream
// from one inside a read.
TEST(Conn, BufferedReaderAndWatcherStamps) {
  auto [a, b] = SocketPair();
  conn c(false, std::move(a), "x", "", nullptr);
  c.rw->atomicLastRead = 0;
  c.rw->atomicLastWrite = 0;
  std::string big(10000, 'z');
  ASSERT_FALSE(b->Write(std::span(reinterpret_cast<const uint8_t*>("hello"), 5)));
  uint8_t two[2];
  ASSERT_FALSE(c.rw->ReadFull(two));
  EXPECT_EQ(std::string(two, two + 2), "he");
  EXPECT_EQ(c.r.Buffered(), 3u);
  EXPECT_GT(c.rw->atomicLastRead.load(), 0u);
  ASSERT_FALSE(b->Write(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size())));
  std::vector<uint8_t> got(3 + big.size());
  ASSERT_FALSE(c.rw->ReadFull(got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "llo" + big);

  ASSERT_FALSE(c.rw->Write(two));
  EXPECT_GT(c.rw->atomicLastWrite.load(), 0u);
  uint8_t back[2];
  ASSERT_TRUE(b->Read(back).ok());
  ASSERT_FALSE(b->Write(two));
  b.reset();
  uint8_t four[4];
  platform::Error short_read = c.rw->ReadFull(four);
  EXPECT_EQ(short_read, platform::ErrUnexpectedEOF()) << short_read.message();
  EXPECT_EQ(c.rw->ReadFull(four), platform::ErrEOF());
}

// Closing wakes a reader blocked on the socket, and every later operation
// fails as on a closed connection.
TEST(Conn, CloseWakesABlockedReader) {
  auto [a, b] = SocketPair();
  conn c(false, std::move(a), "x", "", nullptr);
  platform::Error got;
  std::thread reader([&] {
    uint8_t buf[12];
    got = c.rw->ReadFull(buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(c.rw->Close());
  reader.join();
  EXPECT_EQ(got, platform::ErrNetClosing());
  uint8_t one[1] = {1};
  EXPECT_EQ(c.rw->Write(one), platform::ErrNetClosing());
  EXPECT_EQ(c.rw->Close(), platform::ErrNetClosing());
}

// A batch of frames goes out in one call, whole and in order; once the peer
// is gone the batch fails with an error (never a SIGPIPE) and counts none.
TEST(Conn, SocketWritesABatchOfFramesInOrder) {
  auto [a, b] = SocketPair();
  const std::string f1(100, 'x'), f2(70000, 'y'), f3 = "end";
  auto sp = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  const std::span<const uint8_t> frames[] = {sp(f1), sp(f2), sp(f3)};
  std::string got;
  std::thread reader([&, &b = b] {
    uint8_t buf[8192];
    while (got.size() < f1.size() + f2.size() + f3.size()) {
      auto n = b->Read(buf);
      if (!n.ok()) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
  });
  auto [whole, err] = a->WriteFrames(frames);
  reader.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(whole, 3u);
  EXPECT_EQ(got, f1 + f2 + f3);

  b.reset();
  const std::string big(1 << 20, 'z');
  const std::span<const uint8_t> late[] = {sp(big)};
  auto [w2, err2] = a->WriteFrames(late);
  EXPECT_TRUE(err2);
  EXPECT_EQ(w2, 0u);
}

// With nobody reading, a try takes what fits and then nothing, without an
// error and without waiting; what it took arrives in order; once the peer is
// gone it fails.
TEST(Conn, SocketTriesAFrameWithoutBlocking) {
  auto [a, b] = SocketPair();
  std::string big(8 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
  const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(big.data()), big.size());
  auto [n, err] = a->TryWrite(all);
  EXPECT_FALSE(err) << err.message();
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, big.size());
  auto [more, err2] = a->TryWrite(all.subspan(n));
  EXPECT_FALSE(err2);
  EXPECT_EQ(more, 0u);
  std::string got;
  uint8_t buf[65536];
  while (got.size() < n) {
    auto r = b->Read(std::span<uint8_t>(buf, std::min(sizeof buf, n - got.size())));
    ASSERT_TRUE(r.ok());
    got.append(reinterpret_cast<char*>(buf), *r);
  }
  EXPECT_TRUE(got == big.substr(0, n));

  b.reset();
  auto [none, err3] = a->TryWrite(all);
  EXPECT_TRUE(err3);
  EXPECT_EQ(none, 0u);
}

// A connection may go with its last reference as soon as its writers are
// back, also while frames it only enqueued (health checks) are still being
// written: its write queue waits for the batch, so nothing the batch writer
// does afterwards touches it. Run under the address and thread sanitizers,
// a use after free or a race here fails the run.
TEST(Conn, ConnectionsGoRightAfterTheirWrites) {
  constexpr int kRounds = 300, kWriters = 4, kFrames = 12;
  for (int round = 0; round < kRounds; round++) {
    auto [a, b] = SocketPair();
    const int peer = b->fd();
    // Small buffers, so that writes block now and then and batches form.
    int small = 2048;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::thread drain([peer] {
      char buf[512];
      while (::read(peer, buf, sizeof buf) > 0) {
      }
    });
    auto c = std::make_shared<conn>(round % 2 == 0, std::move(a), "x", "", nullptr);
    auto [live, cancel] = platform::WithCancel(platform::Background());
    std::vector<std::thread> ts;
    for (int t = 0; t < kWriters; t++) {
      ts.emplace_back([c, t, live = live] {
        const std::string text(64 + 16 * t, static_cast<char>('a' + t));
        for (int i = 0; i < kFrames; i++) {
          Buf f = bufalloc(text.size());
          std::memcpy(f.data(), text.data(), text.size());
          switch ((t + i) % 3) {
            case 0: (void)c->writerList.EnqueueWrite(c->rw.get(), std::move(f)); break;
            case 1: (void)c->writerList.Write(live, c->rw.get(), std::move(f), nullptr); break;
            default:
              (void)c->writerList.Write(platform::Background(), c->rw.get(), std::move(f), nullptr);
          }
        }
        // The frame-level way: one health check, only enqueued.
        c->sendHealthCheck(RPC_Request::HEALTH_CHECK);
      });
    }
    for (auto& t : ts) t.join();
    if (round % 3 == 0) c->close();
    c.reset();  // at once, with enqueued frames possibly still on their way
    cancel();
    ::shutdown(peer, SHUT_RDWR);
    drain.join();
  }
}

}  // namespace
}  // namespace zb::rpc
