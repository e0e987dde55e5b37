/*
 * Exercises channels, selects, events and timers with real threads and short sleeps. Most tests
 * start a helper thread, give it time to block, act from the main thread, and join before reading
 * the plain variables the helper wrote. The sleeps only make the blocked path likely; results come
 * from return values, counts and sums that hold in either order. Select tests also check the index
 * Run gives, which follows the order in which cases were added.
 */
#include "platform/chan.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

using namespace std::chrono_literals;

// Spins (bounded) until `cond` holds.
template <class F>
bool Eventually(F cond) {
  // Up to 1000 tries with 5 ms between them, so a condition that never holds costs at least 5 s
  // before the test fails.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look, since the condition may have come true during the last sleep.
  return cond();
}

TEST(ChanTest, RendezvousSendBlocksUntilReceived) {
  auto ch = make_chan<std::string>(0);
  EXPECT_EQ(ch->Cap(), 0u);
  // With capacity 0 the buffer test is 0 < 0, so without a queued receiver there is nowhere to put
  // the value.
  EXPECT_FALSE(ch->TrySend("nobody listens"));
  EXPECT_FALSE(ch->TryRecv());

  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch->Send("hello"));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);  // no receiver yet
  // The blocked value stays in the sender's own frame and the channel holds only a pointer to it,
  // so it does not count in Len.
  EXPECT_EQ(ch->Len(), 0u);
  EXPECT_EQ(ch->Recv(), "hello");
  t.join();
  EXPECT_TRUE(sent);

  // TrySend succeeds once a receiver is already waiting.
  std::optional<std::string> got;
  std::thread r([&] { got = ch->Recv(); });
  // Fails until r has queued itself. Each try builds a new string, so a refused one costs nothing.
  EXPECT_TRUE(Eventually([&] { return ch->TrySend("direct"); }));
  r.join();
  EXPECT_EQ(got, "direct");
}

TEST(ChanTest, BufferedFifoAndFullTrySend) {
  auto ch = make_chan<int>(2);
  EXPECT_TRUE(ch->TrySend(1));
  EXPECT_TRUE(ch->Send(2));
  EXPECT_FALSE(ch->TrySend(3));
  EXPECT_EQ(ch->Len(), 2u);

  // A sender blocked on the full buffer moves in when room is made.
  std::thread t([&] { EXPECT_TRUE(ch->Send(4)); });
  std::this_thread::sleep_for(20ms);
  // Taking 1 leaves one free slot, and the receive itself moves the blocked sender's 4 into it.
  // Had the sender not blocked yet, it would fill the slot itself, so Len is 2 after the join
  // either way.
  EXPECT_EQ(ch->Recv(), 1);
  t.join();
  EXPECT_EQ(ch->Len(), 2u);
  EXPECT_EQ(ch->Recv(), 2);
  EXPECT_EQ(ch->TryRecv(), 4);
  // Starts as true to show that TryRecv writes false for a channel that is empty but open.
  bool closed = true;
  EXPECT_FALSE(ch->TryRecv(&closed));
  EXPECT_FALSE(closed);
}

TEST(ChanTest, CloseDrainsThenEnds) {
  // A move-only element type: this compiles only while the channel moves values and never copies
  // them.
  auto ch = make_chan<std::unique_ptr<int>>(3);
  EXPECT_TRUE(ch->Send(std::make_unique<int>(1)));
  EXPECT_TRUE(ch->Send(std::make_unique<int>(2)));
  ch->Close();
  ch->Close();  // no-op
  EXPECT_TRUE(ch->Closed());
  EXPECT_FALSE(ch->Send(std::make_unique<int>(3)));
  EXPECT_FALSE(ch->TrySend(std::make_unique<int>(3)));
  // The first star opens the optional, the second the unique_ptr.
  EXPECT_EQ(**ch->Recv(), 1);
  EXPECT_EQ(**ch->TryRecv(), 2);
  EXPECT_FALSE(ch->Recv());
  bool closed = false;
  EXPECT_FALSE(ch->TryRecv(&closed));
  EXPECT_TRUE(closed);
}

TEST(ChanTest, CloseWakesBlockedReceiversAndSenders) {
  auto in = make_chan<int>(0);
  auto out = make_chan<int>(0);
  std::vector<std::thread> threads;
  std::atomic<int> woke{0};
  // Three receivers and three senders give the six wakeups counted below. A thread that arrives
  // after Close gets the same result without blocking.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      EXPECT_FALSE(in->Recv());
      ++woke;
    });
    threads.emplace_back([&] {
      EXPECT_FALSE(out->Send(1));
      ++woke;
    });
  }
  std::this_thread::sleep_for(20ms);
  in->Close();
  out->Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke, 6);
}

// Every value sent by many producers arrives exactly once at many consumers.
TEST(ChanTest, ManyProducersAndConsumers) {
  // 0 makes every value a direct handoff, 1 keeps the buffer mostly full or empty, and 16 lets
  // producers run ahead.
  for (size_t cap : {0u, 1u, 16u}) {
    auto ch = make_chan<int>(cap);
    constexpr int kProducers = 4, kPer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers, producers;
    for (int i = 0; i < 3; ++i) {
      consumers.emplace_back([&] {
        while (auto v = ch->Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // Producer p sends p * 2000 + 1 to p * 2000 + 2000, so together the four send each number
        // from 1 to 8000 once.
        for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(ch->Send(p * kPer + i));
      });
    }
    for (auto& t : producers) t.join();
    // Must follow the producers' joins, or a Send could report false. The consumers leave their
    // loops only when Recv gives nullopt.
    ch->Close();
    for (auto& t : consumers) t.join();
    const long n = kProducers * kPer;
    EXPECT_EQ(count, n) << "capacity " << cap;
    // For n = 8000 the sum is 32004000; a lost or repeated value would change the count or the
    // sum.
    EXPECT_EQ(sum, n * (n + 1) / 2) << "capacity " << cap;
  }
}

TEST(SelectTest, ChoosesRandomlyAmongReadyCases) {
  auto a = make_chan<int>(1);
  auto b = make_chan<int>(1);
  int hits[2] = {0, 0};
  for (int i = 0; i < 1000; ++i) {
    // The previous round emptied only one of the two channels, so the other refuses the send and
    // must still hold its value.
    ASSERT_TRUE(a->TrySend(0) || a->Len() == 1);
    ASSERT_TRUE(b->TrySend(1) || b->Len() == 1);
    Select sel;
    sel.Recv(a, [&](std::optional<int> v) { ++hits[*v]; });
    sel.Recv(b, [&](std::optional<int> v) { ++hits[*v]; });
    sel.Default([] { FAIL() << "default taken with ready cases"; });
    sel.Run();
  }
  // An even choice gives about 500 each; 350 leaves wide room for chance.
  EXPECT_GT(hits[0], 350);
  EXPECT_GT(hits[1], 350);
}

TEST(SelectTest, DefaultAndTimers) {
  auto ch = make_chan<int>(0);
  {
    // Nothing ready: default fires, a timer of zero is not ready yet, and
    // nothing is taken from the channel.
    Select sel;
    bool def = false;
    // Indexes follow the chain: Recv is 0, After is 1, Default is 2.
    sel.Recv(ch).After(0s).Default([&] { def = true; });
    EXPECT_EQ(sel.Run(), 2);
    EXPECT_TRUE(def);
  }
  {
    // Without a default the earliest timer fires.
    Select sel;
    std::string fired;
    auto start = std::chrono::steady_clock::now();
    sel.After(1h, [&] { fired = "late"; });
    sel.Recv(ch, [&](std::optional<int>) { fired = "recv"; });
    sel.After(20ms, [&] { fired = "early"; });
    EXPECT_EQ(sel.Run(), 2);
    EXPECT_EQ(fired, "early");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  }
  // The losing receive left nothing behind on the channel.
  EXPECT_FALSE(ch->TrySend(1));
}

TEST(SelectTest, ContextEndAndEvent) {
  auto ch = make_chan<int>(0);
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(10ms);
      c();
    });
    Select sel;
    bool done = false;
    // The 10 s timer only bounds the wait: if the context end were missed, Run would give 2 and
    // the test would fail instead of hanging.
    sel.Recv(ch).Done(ctx, [&] { done = true; }).After(10s);
    EXPECT_EQ(sel.Run(), 1);
    EXPECT_TRUE(done);
    t.join();
    // An ended context is ready at the first look.
    Select again;
    again.Done(ctx).Default();
    EXPECT_EQ(again.Run(), 0);
  }
  {
    Event ev;
    EXPECT_FALSE(ev.WaitFor(1ms));
    std::thread t([&] {
      std::this_thread::sleep_for(10ms);
      ev.Notify();
    });
    Select sel;
    // Cases 0 and 2 can never fire here: nothing ends the background context, and the channel
    // pointer is null.
    sel.Done(Background()).Notified(ev).Recv(std::shared_ptr<Chan<int>>());
    EXPECT_EQ(sel.Run(), 1);
    t.join();
    EXPECT_TRUE(ev.Notified());
    ev.Wait();
    ev.Notify();  // idempotent
  }
  {
    // A closed channel is ready with nullopt.
    ch->Close();
    Select sel;
    bool closed = false;
    sel.Recv(ch, [&](std::optional<int> v) { closed = !v; }).After(10s);
    EXPECT_EQ(sel.Run(), 0);
    EXPECT_TRUE(closed);
  }
}

// A select that sends and a select that receives on one rendezvous channel
// must find each other whichever blocks first.
TEST(SelectTest, SelectMeetsSelect) {
  for (int i = 0; i < 200; ++i) {
    auto ch = make_chan<int>(0);
    auto other = make_chan<int>(0);
    int got = -1;
    bool sent = false;
    std::thread r([&] {
      Select sel;
      // Nobody sends on `other`; it makes each side arm and disarm a losing case as well.
      sel.Recv(other).Recv(ch, [&](std::optional<int> v) { got = *v; });
      EXPECT_EQ(sel.Run(), 1);
    });
    Select sel;
    sel.Send(ch, i, [&](bool ok) { sent = ok; }).Recv(other);
    EXPECT_EQ(sel.Run(), 0);
    r.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, i);
  }
}

// Values must never be lost or duplicated when a select's timer races a
// sender: every value the sender delivered was received by exactly one
// select call.
TEST(SelectTest, TimerRacingSendersLosesNothing) {
  auto ch = make_chan<int>(0);
  constexpr int kValues = 300;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 1; i <= kValues; ++i) {
      // True means a waiting select was claimed for this value. If the timer claimed that select
      // first, the send skips it and the same i is tried again.
      while (!ch->TrySend(i)) {
        if (stop) return;
        std::this_thread::yield();
      }
    }
  });
  long sum = 0;
  int received = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received < kValues && std::chrono::steady_clock::now() < deadline) {
    Select sel;
    sel.Recv(ch, [&](std::optional<int> v) {
      sum += *v;
      ++received;
    });
    // Delays run from 0 to 49 microseconds, to make the timer and the sender collide at varied
    // moments.
    sel.After(std::chrono::microseconds(received % 50));
    sel.Run();
  }
  // Lets the sender leave its retry loop if the deadline ended the receiving early; otherwise the
  // join would hang.
  stop = true;
  sender.join();
  EXPECT_EQ(received, kValues);
  EXPECT_EQ(sum, long{kValues} * (kValues + 1) / 2);
}

TEST(SelectTest, SendCaseOnClosedChannelReportsFalse) {
  auto ch = make_chan<int>(0);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ch->Close();
  });
  Select sel;
  // Starts empty, so the comparison with false also proves that the function ran.
  std::optional<bool> sent;
  sel.Send(ch, 1, [&](bool ok) { sent = ok; });
  sel.Run();
  t.join();
  EXPECT_EQ(sent, false);
}

TEST(TimerTest, AfterFuncRunsInDeadlineOrder) {
  // Room for all three values, so no callback blocks on its Send while it runs.
  auto order = make_chan<int>(3);
  auto start = std::chrono::steady_clock::now();
  AfterFunc(60ms, [order] { order->Send(3); });
  AfterFunc(20ms, [order] { order->Send(1); });
  AfterFunc(40ms, [order] { order->Send(2); });
  EXPECT_EQ(order->Recv(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(order->Recv(), 2);
  EXPECT_EQ(order->Recv(), 3);
}

TEST(TimerTest, StopPreventsTheRunOnlyBeforeIt) {
  std::atomic<int> ran{0};
  // If this ran in spite of Stop, `ran` would end at 101 instead of 1.
  TimerHandle stopped = AfterFunc(30ms, [&] { ran += 100; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());

  Event fired;
  TimerHandle t = AfterFunc(1ms, [&] {
    ++ran;
    fired.Notify();
  });
  ASSERT_TRUE(fired.WaitFor(10s));
  EXPECT_FALSE(t.Stop());
  // Goes past the stopped timer's 30 ms deadline, so a late run would be seen.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(TimerHandle().Stop());
}

}  // namespace
}  // namespace zb::platform
