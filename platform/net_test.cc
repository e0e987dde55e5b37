#include "platform/net.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

struct Pair {
  std::unique_ptr<TCPListener> l;
  std::unique_ptr<TCPConn> client, server;
};

Pair Connect() {
  Pair p;
  auto l = ListenLoopback();
  EXPECT_TRUE(l.ok()) << l.error().message();
  p.l = std::move(*l);
  auto c = DialNet("tcp", p.l->Addr().String(), std::chrono::seconds(5));
  EXPECT_TRUE(c.ok()) << c.error().message();
  p.client = std::move(*c);
  auto s = p.l->Accept();
  EXPECT_TRUE(s.ok()) << s.error().message();
  p.server = std::move(*s);
  return p;
}

TEST(NetTest, BytesFlowBothWaysAndAddressesMatch) {
  Pair p = Connect();
  EXPECT_EQ(p.client->RemoteAddr().String(), p.l->Addr().String());
  EXPECT_EQ(p.client->LocalAddr().String(), p.server->RemoteAddr().String());
  EXPECT_EQ(p.client->LocalAddr().Network(), "tcp");
  EXPECT_GT(p.l->Port(), 0);

  // Larger than a socket buffer, so the writer must wait for the reader.
  std::string big(4 << 20, 'x');
  std::thread w([&] {
    IOResult r = p.client->Write(big.data(), big.size());
    EXPECT_EQ(r.n, big.size());
    EXPECT_FALSE(r.err);
  });
  std::string got;
  char buf[65536];
  while (got.size() < big.size()) {
    IOResult r = p.server->Read(buf, sizeof buf);
    ASSERT_FALSE(r.err) << r.err.message();
    got.append(buf, r.n);
  }
  w.join();
  EXPECT_EQ(got, big);

  p.client->Close();
  IOResult r = p.server->Read(buf, sizeof buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrEOF());
}

TEST(NetTest, WritevSendsEveryBufferInOrderThroughBackpressure) {
  Pair p = Connect();
  // More buffers than one system call takes, and more bytes than the
  // socket buffers hold, so the writer goes round and waits.
  std::vector<std::string> parts;
  std::string want;
  for (int i = 0; i < 150; i++) {
    parts.push_back(std::string(i % 7 == 0 ? 100000 : 1 + i, static_cast<char>('a' + i % 26)));
    want += parts.back();
  }
  std::vector<std::span<const uint8_t>> bufs;
  for (const auto& s : parts) {
    bufs.emplace_back(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  std::thread w([&] {
    IOResult r = p.client->Writev(bufs);
    EXPECT_EQ(r.n, want.size());
    EXPECT_FALSE(r.err);
  });
  std::string got;
  char buf[65536];
  while (got.size() < want.size()) {
    IOResult r = p.server->Read(buf, sizeof buf);
    ASSERT_FALSE(r.err) << r.err.message();
    got.append(buf, r.n);
  }
  w.join();
  EXPECT_EQ(got, want);

  p.client->Close();
  IOResult r = p.client->Writev(bufs);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ErrNetClosing());
}

// Nobody reads, so the socket fills: the try takes what fits and returns at
// once, then nothing more, and no error for being full; after Close it fails.
TEST(NetTest, TryWriteTakesWhatFitsWithoutWaiting) {
  Pair p = Connect();
  const std::string big(64 << 20, 'x');
  auto t0 = Steady::now();
  IOResult r = p.client->TryWrite(big.data(), big.size());
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_GT(r.n, 0u);
  EXPECT_LT(r.n, big.size());
  IOResult full = p.client->TryWrite(big.data(), big.size());
  EXPECT_FALSE(full.err);
  EXPECT_EQ(full.n, 0u);
  EXPECT_LT(Steady::now() - t0, milliseconds(2000));
  p.client->Close();
  EXPECT_EQ(p.client->TryWrite("x", 1).err, ErrNetClosing());
}

TEST(NetTest, ReadDeadlineTimesOutAndCanBeCleared) {
  Pair p = Connect();
  char buf[8];
  p.server->SetReadDeadline(Steady::now() + milliseconds(50));
  auto t0 = Steady::now();
  IOResult r = p.server->Read(buf, sizeof buf);
  EXPECT_EQ(r.err, ErrIOTimeout());
  EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded()));
  EXPECT_EQ(r.err.message(), "i/o timeout");
  EXPECT_GE(Steady::now() - t0, milliseconds(45));

  // A cleared deadline waits again, and data still arrives.
  p.server->SetDeadline(Deadline());
  std::thread w([&] {
    std::this_thread::sleep_for(milliseconds(20));
    p.client->Write("hi", 2);
  });
  r = p.server->Read(buf, sizeof buf);
  w.join();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, r.n), "hi");
}

// A deadline set or moved earlier from another thread ends reads already
// waiting: one alone, with no deadline or a far one, and two side by side.
TEST(NetTest, DeadlineChangedWhileReadsWaitEndsThem) {
  struct tc {
    const char* name;
    int readers;
    bool farDeadlineFirst;
  };
  for (const tc& c : {tc{"one reader, no deadline", 1, false},
                      tc{"one reader, far deadline", 1, true}, tc{"two readers", 2, false}}) {
    SCOPED_TRACE(c.name);
    Pair p = Connect();
    if (c.farDeadlineFirst) p.server->SetReadDeadline(Steady::now() + std::chrono::hours(1));
    std::vector<std::thread> readers;
    std::vector<IOResult> got(static_cast<size_t>(c.readers));
    for (int i = 0; i < c.readers; i++) {
      readers.emplace_back([&, i] {
        char buf[8];
        got[static_cast<size_t>(i)] = p.server->Read(buf, sizeof buf);
      });
    }
    // Long enough for the readers to be waiting, most of the time; a reader
    // that starts late sees the deadline from the start, which is no fault.
    std::this_thread::sleep_for(milliseconds(50));
    p.server->SetReadDeadline(Steady::now() + milliseconds(20));
    for (std::thread& t : readers) t.join();
    for (const IOResult& r : got) EXPECT_EQ(r.err, ErrIOTimeout());
  }
}

TEST(NetTest, CloseWakesWaitersAndEveryLaterOperationFails) {
  Pair p = Connect();
  char buf[8];
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(p.server->Close());
  });
  auto t0 = Steady::now();
  IOResult r = p.server->Read(buf, sizeof buf);
  closer.join();
  EXPECT_LT(Steady::now() - t0, milliseconds(400));
  EXPECT_EQ(r.err, ErrNetClosing());
  EXPECT_EQ(r.err.message(), "use of closed network connection");
  EXPECT_EQ(p.server->Write("x", 1).err, ErrNetClosing());
  EXPECT_EQ(p.server->Read(buf, 1).err, ErrNetClosing());
  EXPECT_EQ(p.server->Close(), ErrNetClosing());

  // A listener closed under Accept wakes it too.
  std::thread lc([&] {
    std::this_thread::sleep_for(milliseconds(30));
    p.l->Close();
  });
  auto a = p.l->Accept();
  lc.join();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), ErrNetClosing());
}

TEST(NetTest, DialErrorsCarryTheAddress) {
  auto l = ListenLoopback();
  ASSERT_TRUE(l.ok());
  const std::string addr = (*l)->Addr().String();
  (*l).reset();  // nothing listens there now
  struct Case {
    std::string net, addr, text;
  } cases[] = {
      {"tcp", addr, "dial tcp " + addr + ": connect: connection refused"},
      {"udp", addr, "dial udp " + addr + ": unknown network udp"},
      {"tcp", "nocolon", "dial tcp nocolon: address nocolon: missing port in address"},
  };
  for (const Case& c : cases) {
    auto r = DialNet(c.net, c.addr);
    ASSERT_FALSE(r.ok()) << c.addr;
    EXPECT_EQ(r.error().message(), c.text);
    const auto* op = r.error().As<OpError>();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->Addr(), c.addr);
    EXPECT_EQ(op->Op(), "dial");
  }
}

}  // namespace
}  // namespace zb::platform
