#include "rpc/rpc/message.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace zb::rpc {
namespace {

// Buffers from earlier tests would be reused; start every test with empty
// caches.
void Drain() {
  for (int i = 0; i < kNumBufClasses; i++) {
    while (internal::BufCache(i).pop()) {
    }
  }
  while (Message* m = internal::MsgCache().pop()) delete m;
}

TEST(Pools, SizeClasses) {
  Drain();
  struct Case {
    size_t n, cap;
  } cases[] = {
      {0, 1024},
      {1, 1024},
      {1024, 1024},
      {1025, 2048},
      {5000, 8192},
      {kMaxBufClass, kMaxBufClass},
      {kMaxBufClass + 1, kMaxBufClass + 1},
  };
  for (const Case& c : cases) {
    Buf b = bufalloc(c.n);
    EXPECT_EQ(b.size(), c.n);
    EXPECT_EQ(b.capacity(), c.cap) << c.n;
    buffree(b);
    EXPECT_TRUE(b.nil());
  }
  // Class sizes were cached, the oversized one was not.
  EXPECT_EQ(internal::BufCache(0).size(), 1u);
  EXPECT_EQ(internal::BufCache(1).size(), 1u);
  EXPECT_EQ(internal::BufCache(12).size(), 1u);
  Buf again = bufalloc(700);
  EXPECT_EQ(internal::BufCache(0).size(), 0u);  // reused
  buffree(again);
}

TEST(Pools, OddCapacitiesAndSharedBuffersAreNotCached) {
  Drain();
  Buf odd(std::make_shared<BufStorage>(3000), 10);
  buffree(odd);
  EXPECT_TRUE(odd.nil());
  for (int i = 0; i < kNumBufClasses; i++) EXPECT_EQ(internal::BufCache(i).size(), 0u);

  // A frame a failed write may still read keeps its own reference; giving
  // the record's reference back must not put the buffer in a cache.
  Buf frame = bufalloc(100);
  Buf writerCopy = frame;
  buffree(frame);
  EXPECT_EQ(internal::BufCache(0).size(), 0u);
  EXPECT_EQ(writerCopy.capacity(), 1024u);
  Buf nil;
  buffree(nil);  // nothing to do
}

TEST(Pools, RingHoldsAtMost300) {
  internal::Ring<std::shared_ptr<BufStorage>> r;
  for (size_t i = 0; i < kRingSlots; i++) ASSERT_TRUE(r.push(std::make_shared<BufStorage>(1)));
  EXPECT_FALSE(r.push(std::make_shared<BufStorage>(1)));
  EXPECT_EQ(r.size(), kRingSlots);
  // First in, first out, across the wrap.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(r.pop());
  auto marker = std::make_shared<BufStorage>(7);
  ASSERT_TRUE(r.push(marker));
  for (size_t i = 0; i < kRingSlots - 10; i++) ASSERT_NE(r.pop(), marker);
  EXPECT_EQ(r.pop(), marker);
  EXPECT_EQ(r.pop(), nullptr);
}

TEST(Pools, TrimmerDropsAQuarter) {
  internal::Ring<std::shared_ptr<BufStorage>> r;
  for (int i = 0; i < 3; i++) r.push(std::make_shared<BufStorage>(1));
  r.bleed();
  EXPECT_EQ(r.size(), 3u);

  internal::Ring<std::shared_ptr<BufStorage>> full;
  std::weak_ptr<BufStorage> oldest;
  for (size_t i = 0; i < kRingSlots; i++) {
    auto s = std::make_shared<BufStorage>(1);
    if (i == 0) oldest = s;
    full.push(std::move(s));
  }
  full.bleed();
  EXPECT_EQ(full.size(), 225u);
  EXPECT_TRUE(oldest.expired());  // the oldest end goes, and is freed
  for (int sec = 0; sec < 30; sec++) full.bleed();
  EXPECT_LE(full.size(), 3u);
}

TEST(Pools, MessagesAreRecycledClean) {
  Drain();
  Message* m = msgalloc(10);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->buf.size(), 10u);
  m->encrypted = true;
  m->hdr = m->buf.span().subspan(0, 4);
  m->hd.PayLen = 5;
  Message* first = m;
  msgfree(m);
  EXPECT_EQ(m, nullptr);
  Message* none = nullptr;
  msgfree(none);
  EXPECT_EQ(none, nullptr);

  Message* again = msgalloc(2000);
  EXPECT_EQ(again, first);
  EXPECT_FALSE(again->encrypted);
  EXPECT_TRUE(again->hdr.empty());
  EXPECT_EQ(again->hd.PayLen, 0);
  EXPECT_EQ(again->buf.capacity(), 2048u);
  msgfree(again);
}

TEST(Pools, Realloc) {
  Drain();
  Message* m = msgalloc(10);
  std::memcpy(m->buf.data(), "0123456789", 10);
  bufrealloc(m, 5000);
  EXPECT_EQ(m->buf.size(), 10u);
  EXPECT_EQ(m->buf.capacity(), 8192u);
  EXPECT_EQ(std::memcmp(m->buf.data(), "0123456789", 10), 0);
  EXPECT_EQ(internal::BufCache(0).size(), 1u);  // the old buffer went back
  msgfree(m);
}

TEST(Pools, ConcurrentTakersGiversAndTrimmer) {
  std::atomic<bool> stop{false};
  std::thread trimmer([&] {
    while (!stop) bleed();
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([t] {
      for (int i = 0; i < 3000; i++) {
        Message* m = msgalloc(static_cast<size_t>((i * 131 + t) % 5000));
        if (!m->buf.empty()) m->buf.data()[0] = static_cast<uint8_t>(t);
        Buf extra = bufalloc(1024);
        extra.data()[1023] = 1;
        buffree(extra);
        msgfree(m);
      }
    });
  }
  for (auto& t : ts) t.join();
  stop = true;
  trimmer.join();
  for (int i = 0; i < kNumBufClasses; i++) EXPECT_LE(internal::BufCache(i).size(), kRingSlots);
}

// A thread keeps a few freed buffers to itself: they count as cached while
// it lives, reach the ring when it ends, and are trimmed from there.
TEST(Pools, ThreadCachesAreCountedAndGivenBackAtExit) {
  Drain();
  std::mutex mu;
  std::condition_variable cv;
  bool freed = false, leave = false;
  std::thread t([&] {
    std::vector<Buf> bufs;
    for (int i = 0; i < 20; i++) bufs.push_back(bufalloc(1000));
    for (Buf& b : bufs) buffree(b);
    std::unique_lock<std::mutex> l(mu);
    freed = true;
    cv.notify_all();
    cv.wait(l, [&] { return leave; });
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return freed; });
  }
  EXPECT_EQ(internal::BufCache(0).size(), 20u);
  EXPECT_LT(internal::BufCache(0).ring().size(), 20u);  // some stayed with the thread
  {
    std::lock_guard<std::mutex> l(mu);
    leave = true;
    cv.notify_all();
  }
  t.join();
  EXPECT_EQ(internal::BufCache(0).ring().size(), 20u);
  EXPECT_EQ(internal::BufCache(0).size(), 20u);
  bleed();
  EXPECT_EQ(internal::BufCache(0).ring().size(), 15u);
}

// After a trim, a live thread gives what it kept back to the ring at its
// next use, so the trimmer reaches it too.
TEST(Pools, ThreadCachesGoBackAfterATrim) {
  Drain();
  Buf a = bufalloc(10), b = bufalloc(10), c = bufalloc(10);
  buffree(a);
  buffree(b);
  buffree(c);
  EXPECT_EQ(internal::BufCache(0).ring().size(), 0u);
  bleed();
  Buf again = bufalloc(10);  // gives back the three, then takes one
  EXPECT_EQ(internal::BufCache(0).ring().size(), 2u);
  EXPECT_EQ(internal::BufCache(0).size(), 2u);
  buffree(again);
}

TEST(Pools, MessageText) {
  Message m;
  EXPECT_EQ(m.String().substr(m.String().find('{')),
            "{buf(nil),zbuf(nil),hdr(nil),pay(nil),tok(nil),checksum=false,signed=false,"
            "encrypted=false,boosted=false,hd={Pay:[] PayLen:0 WirePayLen:0 WireLen:0}}");
  m.buf = bufalloc(20);
  m.hdr = m.buf.span().subspan(0, 8);
  m.pay = m.buf.span().subspan(8, 12);
  m.checksum = true;
  m.hd.Pay = std::string_view("\x01\x02", 2);
  m.hd.PayLen = 2;
  std::string s = m.String();
  std::regex re(
      "message\\(0x[0-9a-f]+\\)\\{buf\\(0x[0-9a-f]+,20,1024\\),zbuf\\(nil\\),hdr\\(0x[0-9a-f]+,8,"
      "1024\\),pay\\(0x[0-9a-f]+,12,1016\\),tok\\(nil\\),checksum=true,signed=false,encrypted="
      "false,boosted=false,hd=\\{Pay:\\[1 2\\] PayLen:2 WirePayLen:0 WireLen:0\\}\\}");
  EXPECT_TRUE(std::regex_match(s, re)) << s;
  std::string zero;
  fprintBytes(zero, "x", nullptr, 0, 0, true);
  EXPECT_EQ(zero, "x(0,0,0)");
  buffree(m.buf);
}

}  // namespace
}  // namespace zb::rpc
