#include "rpc/rpc/sync.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/write.h"

namespace zb::rpc {
namespace {

struct fakeCall {
  int id;
};
using CallRef = std::shared_ptr<fakeCall>;

TEST(ActiveMap, AddRemoveLookupMoveOut) {
  activeMap<CallRef> m;
  EXPECT_TRUE(m.moveOut().empty());
  auto a = std::make_shared<fakeCall>(fakeCall{1});
  auto b = std::make_shared<fakeCall>(fakeCall{2});
  m.add(7, a);
  m.add(7 + 101, b);  // same shard
  EXPECT_EQ(m.size(), 2);
  EXPECT_EQ(m.lookup(7), a);
  EXPECT_EQ(m.lookup(108), b);
  EXPECT_EQ(m.lookup(9), nullptr);

  m.add(7, b);  // replaces, count unchanged
  EXPECT_EQ(m.size(), 2);
  EXPECT_EQ(m.lookup(7), b);
  EXPECT_FALSE(m.remove(7, a));  // not the call stored
  EXPECT_EQ(m.size(), 2);
  EXPECT_EQ(m.lookup(7), b);
  EXPECT_TRUE(m.remove(7, b));
  EXPECT_FALSE(m.remove(7, b));
  EXPECT_EQ(m.size(), 1);

  for (uint64_t id = 1000; id < 1300; id++) m.add(id, a);
  auto out = m.moveOut();
  EXPECT_EQ(out.size(), 301u);
  EXPECT_EQ(m.size(), 0);
  EXPECT_EQ(m.lookup(1000), nullptr);
}

TEST(ActiveMap, ConcurrentAddRemove) {
  activeMap<CallRef> m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&m, t] {
      for (uint64_t i = 0; i < 2000; i++) {
        uint64_t id = t * 100000 + i;
        auto c = std::make_shared<fakeCall>(fakeCall{int(i)});
        m.add(id, c);
        EXPECT_EQ(m.lookup(id), c);
        if (i % 2) {
          EXPECT_TRUE(m.remove(id, c));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.size(), 8 * 1000);
  EXPECT_EQ(m.moveOut().size(), 8000u);
}

// Every id in one shard: the calls overflow the shard's inline slots into its
// probed array, which must grow and, after removals in any order, still find
// every call left.
template <class C, class Make>
void OneCrowdedShard(Make make) {
  activeMap<C> m;
  constexpr uint64_t kN = 1000;
  std::vector<C> calls;
  for (uint64_t k = 0; k < kN; k++) {
    calls.push_back(make(k));
    m.add(k * 101 + 5, calls.back());
  }
  ASSERT_EQ(m.size(), int32_t(kN));
  std::vector<uint64_t> order(kN);
  for (uint64_t k = 0; k < kN; k++) order[k] = (k * 389) % kN;  // a permutation
  std::vector<bool> gone(kN);
  for (uint64_t i = 0; i < kN; i++) {
    uint64_t k = order[i];
    ASSERT_TRUE(m.remove(k * 101 + 5, calls[k])) << k;
    gone[k] = true;
    if (i % 50 == 0 || i > kN - 20) {
      for (uint64_t j = 0; j < kN; j++)
        ASSERT_EQ(m.lookup(j * 101 + 5), gone[j] ? C() : calls[j]) << "after " << i << ", id " << j;
    }
  }
  EXPECT_EQ(m.size(), 0);
  m.add(5, calls[0]);  // the emptied shard takes calls again
  EXPECT_EQ(m.lookup(5), calls[0]);
}

TEST(ActiveMap, CrowdedShard) {
  OneCrowdedShard<CallRef>([](uint64_t k) { return std::make_shared<fakeCall>(fakeCall{int(k)}); });
  static fakeCall raw[1000];
  OneCrowdedShard<fakeCall*>([](uint64_t k) { return &raw[k]; });
}

// A client event with a frame message, freed when the queue drops it.
struct fakeEvent {
  Message* msg = nullptr;
  int n = 0;
};
using EventRef = std::shared_ptr<fakeEvent>;
int framesFreed = 0;
void freeEventFrame(EventRef& e) {
  if (e && e->msg) {
    msgfree(e->msg);
    framesFreed++;
  }
}

TEST(EventQueue, FifoAndStorageReuse) {
  eventQueue<EventRef> q;
  for (int i = 0; i < 5; i++) q.push(std::make_shared<fakeEvent>(fakeEvent{nullptr, i}));
  for (int i = 0; i < 5; i++) EXPECT_EQ(q.pop()->n, i);
  // Drained: the next push appends at the start of the same storage.
  const EventRef* before = q.storageForTest();
  q.push(std::make_shared<fakeEvent>(fakeEvent{nullptr, 9}));
  EXPECT_EQ(q.storageForTest(), before);
  EXPECT_EQ(q.pop()->n, 9);

  // A pop blocks until a push.
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.push(std::make_shared<fakeEvent>(fakeEvent{nullptr, 42}));
  });
  EXPECT_EQ(q.pop()->n, 42);
  producer.join();
}

TEST(EventQueue, ClearFreesFramesNowAndLater) {
  framesFreed = 0;
  eventQueue<EventRef> q;
  q.push(std::make_shared<fakeEvent>(fakeEvent{msgalloc(10), 1}));
  q.push(std::make_shared<fakeEvent>(fakeEvent{msgalloc(10), 2}));
  EventRef taken = q.pop();
  ASSERT_NE(taken->msg, nullptr);  // taken: now the caller's to free
  msgfree(taken->msg);
  q.clear();
  EXPECT_EQ(framesFreed, 1);
  auto late = std::make_shared<fakeEvent>(fakeEvent{msgalloc(10), 3});
  q.push(late);
  EXPECT_EQ(framesFreed, 2);
  EXPECT_EQ(late->msg, nullptr);
  eventQueue<EventRef>::clear(nullptr);  // a none queue
}

TEST(ProtoMessageQueue, EndMarkerPassesThrough) {
  protoMessageQueue<std::shared_ptr<int>> q;
  q.push(std::make_shared<int>(1));
  q.push(nullptr);
  EXPECT_EQ(*q.pop(), 1);
  EXPECT_EQ(q.pop(), nullptr);
}

// Writes each frame to one end of a socketpair; a frame may be held at a
// gate before its write, and a frame can be made to fail.
class gatedWriter : public frameWriter {
 public:
  explicit gatedWriter(int fd) : fd_(fd) {}
  platform::Error Write(std::span<const uint8_t> f) override {
    std::string frame(reinterpret_cast<const char*>(f.data()), f.size());
    {
      std::unique_lock<std::mutex> l(mu_);
      started_.push_back(frame);
      cv_.notify_all();
      cv_.wait(l, [&] { return held_ != frame; });
      threads_.insert(std::this_thread::get_id());
    }
    if (frame == fail_) return platform::NewError("broken pipe");
    return platform::WriteAll(fd_, frame);
  }
  // Holds `f` at the gate instead of whatever was held.
  void Hold(std::string f) {
    std::lock_guard<std::mutex> l(mu_);
    held_ = std::move(f);
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    held_.clear();
    cv_.notify_all();
  }
  void Fail(std::string f) { fail_ = std::move(f); }
  void WaitStarted(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return started_.size() >= n; });
  }
  size_t Threads() {
    std::lock_guard<std::mutex> l(mu_);
    return threads_.size();
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::string held_;
  std::string fail_;
  std::set<std::thread::id> threads_;
};

Buf Frame(std::string_view s) {
  Buf b = bufalloc(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

class WriterListTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // Reads exactly n bytes from the other end.
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fds_[1], out.data() + got, n - got);
      if (r <= 0) break;
      got += r;
    }
    return out.substr(0, got);
  }
  int fds_[2];
};

TEST_F(WriterListTest, EmptyPacketAndEndedContext) {
  writerList wl;
  gatedWriter w(fds_[0]);
  EXPECT_FALSE(wl.Write(platform::Background(), &w, Buf(), nullptr));
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  EXPECT_EQ(wl.Write(ctx, &w, Frame("x"), nullptr), ErrTimeoutWaitingToWrite());
  platform::Event stop;
  stop.Notify();
  EXPECT_EQ(wl.Write(platform::Background(), &w, Frame("x"), &stop), ErrTimeoutWaitingToWrite());
  EXPECT_EQ(wl.batchesForTest(), 0u);
}

TEST_F(WriterListTest, OneBatchWritesQueuedFramesInOrder) {
  writerList wl;
  gatedWriter w(fds_[0]);
  w.Hold("first");
  std::thread t0(
      [&] { EXPECT_FALSE(wl.Write(platform::Background(), &w, Frame("first"), nullptr)); });
  w.WaitStarted(1);
  // Three writers queue while the batch is held on the first frame; each
  // waits until the previous one is queued so their order is known.
  std::vector<std::thread> ts;
  for (const char* f : {"-a-", "-b-", "-c-"}) {
    ts.emplace_back(
        [&, f] { EXPECT_FALSE(wl.Write(platform::Background(), &w, Frame(f), nullptr)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  w.Release();
  t0.join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(Read(14), "first-a--b--c-");
  EXPECT_EQ(wl.batchesForTest(), 1u);
  EXPECT_EQ(w.Threads(), 1u);
  // The queue emptied: the next write starts a new batch.
  EXPECT_FALSE(wl.Write(platform::Background(), &w, Frame("z"), nullptr));
  EXPECT_EQ(Read(1), "z");
  EXPECT_EQ(wl.batchesForTest(), 2u);
}

TEST_F(WriterListTest, GivingUpBeforeAndDuringTheWrite) {
  writerList wl;
  gatedWriter w(fds_[0]);
  w.Hold("held");
  platform::Event stopHeld;
  std::thread t0([&] {
    EXPECT_EQ(wl.Write(platform::Background(), &w, Frame("held"), &stopHeld),
              ErrTimeoutWhileWriting());
  });
  w.WaitStarted(1);
  // Queued behind the held frame, then gives up: never written.
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  std::thread t1([&, ctx = ctx] {
    EXPECT_EQ(wl.Write(ctx, &w, Frame("never"), nullptr), ErrTimeoutWaitingToWrite());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  t1.join();
  stopHeld.Notify();
  t0.join();
  std::thread t2(
      [&] { EXPECT_FALSE(wl.Write(platform::Background(), &w, Frame("after"), nullptr)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  w.Release();
  t2.join();
  EXPECT_EQ(Read(9), "heldafter");
}

TEST_F(WriterListTest, AFailedWriteDoesNotStopTheBatch) {
  writerList wl;
  gatedWriter w(fds_[0]);
  w.Hold("bad");
  w.Fail("bad");
  platform::Error first, second;
  std::thread t0([&] { first = wl.Write(platform::Background(), &w, Frame("bad"), nullptr); });
  w.WaitStarted(1);
  std::thread t1([&] { second = wl.Write(platform::Background(), &w, Frame("good"), nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  w.Release();
  t0.join();
  t1.join();
  EXPECT_EQ(first.message(), "broken pipe");
  EXPECT_FALSE(second);
  EXPECT_EQ(Read(4), "good");
}

TEST_F(WriterListTest, EnqueueOnlyReturnsAtOnce) {
  writerList wl;
  gatedWriter w(fds_[0]);
  w.Hold("queued");
  EXPECT_FALSE(wl.EnqueueWrite(&w, Frame("queued")));  // returns while the write is held
  w.WaitStarted(1);
  w.Release();
  EXPECT_EQ(Read(6), "queued");
}

// A detached frame behind a running batch leaves its caller at once; into an
// empty queue it is written on the caller's thread; a failure of one that
// was queued is told once, without the list's lock (the telling writes on
// the same list) and releases what it kept alive; a caller that may give up
// waits as for Write.
TEST_F(WriterListTest, DetachedFramesLeaveTheirCallerAndTellOnlyFailures) {
  writerList wl;
  gatedWriter w(fds_[0]);
  bool queued = true;
  EXPECT_FALSE(wl.WriteDetached(platform::Background(), &w, Frame("alone"), nullptr, &queued));
  EXPECT_FALSE(queued);
  EXPECT_EQ(Read(5), "alone");

  w.Hold("held");
  w.Fail("-bad-");
  std::thread t0(
      [&] { EXPECT_FALSE(wl.Write(platform::Background(), &w, Frame("held"), nullptr)); });
  w.WaitStarted(2);
  struct told {
    writerList* wl;
    frameWriter* w;
    std::vector<std::string> errs;
    platform::Error again;
  };
  auto tell = [](const std::shared_ptr<void>& owner, void*, platform::Error err) {
    auto* t = static_cast<told*>(owner.get());
    t->errs.push_back(err.message());
    t->again = t->wl->EnqueueWrite(t->w, Frame("-told-"));
  };
  auto good = std::make_shared<told>(told{&wl, &w, {}, {}});
  auto bad = std::make_shared<told>(told{&wl, &w, {}, {}});
  std::weak_ptr<told> goodGone = good, badGone = bad;
  for (auto& [frame, t] : {std::pair{"-ok-", good}, std::pair{"-bad-", bad}}) {
    queued = false;
    EXPECT_FALSE(wl.WriteDetached(platform::Background(), &w, Frame(frame), nullptr, &queued,
                                  {tell, t, nullptr}));
    EXPECT_TRUE(queued) << frame;
  }
  // Held by the queue alone now.
  good.reset();
  std::shared_ptr<told> keep = bad;
  bad.reset();
  EXPECT_FALSE(goodGone.expired());

  // Behind a batch, a caller with a stop waits for its own result.
  platform::Event stop;
  platform::Error stopped;
  std::thread t1([&] {
    bool q = true;
    stopped = wl.WriteDetached(platform::Background(), &w, Frame("-stop-"), &stop, &q);
    EXPECT_FALSE(q);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.Notify();
  t1.join();
  EXPECT_EQ(stopped, ErrTimeoutWaitingToWrite());

  w.Release();
  t0.join();
  EXPECT_EQ(Read(14), "held-ok--told-");
  EXPECT_EQ(keep->errs, std::vector<std::string>{"broken pipe"});
  EXPECT_FALSE(keep->again);
  EXPECT_TRUE(goodGone.expired());
  keep.reset();
  EXPECT_TRUE(badGone.expired());
}

// Starts a caller that waits for nothing but its write and returns once its
// frame is queued, so that callers started one after another queue in that
// order.
std::thread QueueWriter(writerList& wl, frameWriter* w, std::string frame,
                        platform::Error* result) {
  uint64_t before = wl.queuedForTest();
  std::thread t([&wl, w, frame, result] {
    *result = wl.Write(platform::Background(), w, Frame(frame), nullptr);
  });
  while (wl.queuedForTest() == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return t;
}

// A writer whose attempt without blocking takes a set share of a frame, or
// fails; the rest goes through the gated Write.
class tryingWriter : public gatedWriter {
 public:
  enum Share { kNone, kHalf, kAll, kFails };
  tryingWriter(int fd, Share share) : gatedWriter(fd), fd_(fd), share_(share) {}
  std::pair<size_t, platform::Error> TryWrite(std::span<const uint8_t> f) override {
    tries++;
    if (share_ == kFails) return {0, platform::NewError("connection reset")};
    size_t n = share_ == kAll ? f.size() : share_ == kHalf ? f.size() / 2 : 0;
    if (platform::Error err =
            platform::WriteAll(fd_, std::string_view(reinterpret_cast<const char*>(f.data()), n))) {
      return {0, err};
    }
    return {n, platform::Error()};
  }
  std::atomic<int> tries{0};

 private:
  int fd_;
  Share share_;
};

// A caller that may give up and finds the queue empty first tries its frame
// without blocking: a frame that goes out whole (or fails) needs no batch
// writer; what is left of one goes on with a batch writer from where the try
// stopped.
TEST_F(WriterListTest, ACallerThatMayGiveUpFirstTriesWithoutBlocking) {
  const struct {
    tryingWriter::Share share;
    const char* err;   // expected error text, "" for none
    const char* rest;  // what the batch writer wrote, "" for nothing
  } cases[] = {
      {tryingWriter::kAll, "", ""},
      {tryingWriter::kHalf, "", "56789"},
      {tryingWriter::kNone, "", "0123456789"},
      {tryingWriter::kFails, "connection reset", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    writerList wl;
    tryingWriter w(fds_[0], c.share);
    platform::Event stop;
    platform::Error err = wl.Write(platform::Background(), &w, Frame("0123456789"), &stop);
    EXPECT_EQ(err ? err.message() : "", c.err);
    EXPECT_EQ(w.tries.load(), 1);
    EXPECT_EQ(w.Threads(), std::string(c.rest).empty() ? 0u : 1u);
    if (c.share != tryingWriter::kFails) {
      EXPECT_EQ(Read(10), "0123456789");
    }
    // The list is idle again: the next caller starts afresh.
    EXPECT_FALSE(wl.Write(platform::Background(), &w, Frame("next"), nullptr));
    EXPECT_EQ(Read(4), "next");
    EXPECT_EQ(wl.batchesForTest(), 2u);
  }
}

// A caller whose frame went out in part gives up while the batch writer holds
// the rest: it learns that the frame may be on the wire, and the rest still
// goes out, so the frame behind it starts on a frame boundary.
TEST_F(WriterListTest, GivingUpAfterAPartialTryLeavesTheFrameWhole) {
  writerList wl;
  tryingWriter w(fds_[0], tryingWriter::kHalf);
  w.Hold("56789");
  platform::Event stop;
  std::thread t0([&] {
    EXPECT_EQ(wl.Write(platform::Background(), &w, Frame("0123456789"), &stop),
              ErrTimeoutWhileWriting());
  });
  w.WaitStarted(1);
  platform::Error after;
  std::thread t1 = QueueWriter(wl, &w, "after", &after);
  stop.Notify();
  t0.join();
  w.Release();
  t1.join();
  EXPECT_FALSE(after);
  EXPECT_EQ(Read(15), "0123456789after");
}

std::string Numbered(int i) { return "<" + std::to_string(100 + i) + ">"; }

// The caller that started a batch writes a first group of 40 queued frames;
// 40 more queue while that group is held. Having written its share, it hands
// the batch to the caller of the next frame, which goes on from there. Every
// frame arrives, in order, each caller with its own result.
TEST_F(WriterListTest, ACallerHandsTheBatchOn) {
  writerList wl;
  gatedWriter w(fds_[0]);
  w.Hold("[head]");
  std::vector<platform::Error> results(81);
  std::vector<std::thread> ts;
  ts.push_back(QueueWriter(wl, &w, "[head]", &results[0]));
  w.WaitStarted(1);
  std::string want = "[head]";
  for (int i = 1; i <= 80; i++) {
    if (i == 41) {
      w.Hold(Numbered(1));
      w.WaitStarted(2);
    }
    want += Numbered(i);
    ts.push_back(QueueWriter(wl, &w, Numbered(i), &results[i]));
  }
  w.Release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(Read(want.size()), want);
  for (const auto& r : results) EXPECT_FALSE(r) << r.message();
  EXPECT_EQ(wl.batchesForTest(), 2u);  // the first batch, and the one handed on
  EXPECT_EQ(w.Threads(), 2u);
}

// The same with enqueue-only frames: nobody waits for them, so a
// batch-writer thread takes over, and the caller that started the batch
// returns.
TEST_F(WriterListTest, EnqueuedFramesGoOnWithABatchWriter) {
  writerList wl;
  gatedWriter w(fds_[0]);
  w.Hold("[head]");
  platform::Error first;
  std::thread t0 = QueueWriter(wl, &w, "[head]", &first);
  w.WaitStarted(1);
  std::string want = "[head]";
  for (int i = 1; i <= 80; i++) {
    if (i == 41) {
      w.Hold(Numbered(1));
      w.WaitStarted(2);
    }
    want += Numbered(i);
    ASSERT_FALSE(wl.EnqueueWrite(&w, Frame(Numbered(i))));
  }
  w.Release();
  t0.join();
  EXPECT_FALSE(first);
  EXPECT_EQ(Read(want.size()), want);
  EXPECT_EQ(w.Threads(), 2u);
}

// A writer that puts several frames on the wire in one call, and can be made
// to fail on one of them.
class vectorWriter : public gatedWriter {
 public:
  using gatedWriter::gatedWriter;
  std::pair<size_t, platform::Error> WriteFrames(
      std::span<const std::span<const uint8_t>> frames) override {
    calls.push_back(frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
      std::string f(reinterpret_cast<const char*>(frames[i].data()), frames[i].size());
      if (f == failing) return {i, platform::NewError("connection reset")};
      if (platform::Error err = Write(frames[i])) return {i, err};
    }
    return {frames.size(), platform::Error()};
  }
  std::string failing;
  std::vector<size_t> calls;  // frames per call
};

// Frames queued behind a held one go out in one call; the one that fails in
// the middle gets the error, and the frames behind it are still written,
// each caller with its own result.
TEST_F(WriterListTest, QueuedFramesGoOutTogetherWithTheirOwnResults) {
  writerList wl;
  vectorWriter w(fds_[0]);
  w.Hold("[head]");
  w.failing = "-b-";
  std::vector<platform::Error> results(5);
  std::vector<std::thread> ts;
  ts.push_back(QueueWriter(wl, &w, "[head]", &results[0]));
  w.WaitStarted(1);
  const char* frames[] = {"-a-", "-b-", "-c-", "-d-"};
  for (int i = 0; i < 4; i++) ts.push_back(QueueWriter(wl, &w, frames[i], &results[i + 1]));
  w.Release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(Read(15), "[head]-a--c--d-");
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(results[2].message(), "connection reset");
  EXPECT_FALSE(results[3]);
  EXPECT_FALSE(results[4]);
  EXPECT_EQ(w.calls, (std::vector<size_t>{4, 2}));
}

// A caller handed the batch puts its own frame on the wire in one call with
// the frames queued behind it, and so does every later group: 40 frames in
// one call before the hand-over and 40 after it.
TEST_F(WriterListTest, TheHeadGoesOutWithTheFramesBehindIt) {
  writerList wl;
  vectorWriter w(fds_[0]);
  w.Hold("[head]");
  std::vector<platform::Error> results(81);
  std::vector<std::thread> ts;
  ts.push_back(QueueWriter(wl, &w, "[head]", &results[0]));
  w.WaitStarted(1);
  std::string want = "[head]";
  for (int i = 1; i <= 80; i++) {
    if (i == 41) {
      w.Hold(Numbered(1));
      w.WaitStarted(2);
    }
    want += Numbered(i);
    ts.push_back(QueueWriter(wl, &w, Numbered(i), &results[i]));
  }
  w.Release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(Read(want.size()), want);
  for (const auto& r : results) EXPECT_FALSE(r) << r.message();
  EXPECT_EQ(w.calls, (std::vector<size_t>{40, 40}));
  EXPECT_EQ(wl.batchesForTest(), 2u);
  EXPECT_EQ(w.Threads(), 2u);
}

// Many writers of every kind at once: callers that can only wait, callers
// with a context that may end, enqueue-only ones; over a writer with writev
// only, and over one that also tries frames without blocking, so that some
// go out in part before a batch writer finishes them. Every frame arrives
// exactly once and whole, and each writer's frames in the order it wrote
// them.
TEST_F(WriterListTest, ManyWritersOfEveryKind) {
  // Writes groups with writev.
  class socketWriter : public frameWriter {
   public:
    socketWriter(int fd, bool tries) : fd_(fd), tries_(tries) {}
    platform::Error Write(std::span<const uint8_t> f) override {
      return platform::WriteAll(
          fd_, std::string_view(reinterpret_cast<const char*>(f.data()), f.size()));
    }
    std::pair<size_t, platform::Error> WriteFrames(
        std::span<const std::span<const uint8_t>> frames) override {
      size_t bytes = 0;
      platform::Error err = platform::WritevAll(fd_, frames, &bytes);
      size_t whole = 0;
      for (; whole < frames.size() && bytes >= frames[whole].size(); whole++)
        bytes -= frames[whole].size();
      return {whole, err};
    }
    std::pair<size_t, platform::Error> TryWrite(std::span<const uint8_t> f) override {
      if (!tries_) return {0, platform::Error()};
      ssize_t n = ::send(fd_, f.data(), f.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, platform::Error()};
        return {0, platform::ErrnoError(errno)};
      }
      return {static_cast<size_t>(n), platform::Error()};
    }
    int fd_;
    bool tries_;
  };
  for (bool tries : {false, true}) {
    SCOPED_TRACE(tries ? "trying first" : "writev only");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A small send buffer, so that tries stop short now and then.
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string got;
    std::thread reader([&] {
      char buf[1 << 14];
      ssize_t n;
      while ((n = read(fds[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    socketWriter w(fds[0], tries);
    constexpr int kWriters = 8, kFrames = 1500;
    {
      writerList wl;
      auto [live, cancel] = platform::WithCancel(platform::Background());
      std::vector<std::thread> ts;
      for (int t = 0; t < kWriters; t++) {
        ts.emplace_back([&, t, live = live] {
          for (int i = 0; i < kFrames; i++) {
            char f[16];
            snprintf(f, sizeof f, "(%d:%05d)", t, i);  // 9 bytes
            platform::Error err;
            if (t % 4 == 3) {
              err = wl.EnqueueWrite(&w, Frame(f));
            } else if (t % 4 == 2) {
              err = wl.Write(live, &w, Frame(f), nullptr);
            } else {
              err = wl.Write(platform::Background(), &w, Frame(f), nullptr);
            }
            ASSERT_FALSE(err) << err.message();
          }
        });
      }
      for (auto& t : ts) t.join();
    }  // waits for the enqueued frames
    shutdown(fds[0], SHUT_WR);
    reader.join();
    close(fds[0]);
    close(fds[1]);
    ASSERT_EQ(got.size(), size_t(kWriters) * kFrames * 9);
    std::vector<int> next(kWriters, 0);
    for (size_t p = 0; p < got.size(); p += 9) {
      int t, i;
      ASSERT_EQ(sscanf(got.c_str() + p, "(%d:%05d)", &t, &i), 2) << got.substr(p, 9);
      ASSERT_TRUE(t >= 0 && t < kWriters);
      ASSERT_EQ(i, next[t]) << "writer " << t;
      next[t]++;
    }
  }
}

// A list that goes away while an enqueued frame is still being written waits
// for its batch instead of leaving the batch writer on freed memory.
TEST_F(WriterListTest, DestroyingTheListWaitsForItsBatch) {
  gatedWriter w(fds_[0]);
  std::atomic<bool> released{false};
  std::thread releaser;
  {
    writerList wl;
    w.Hold("late");
    ASSERT_FALSE(wl.EnqueueWrite(&w, Frame("late")));
    w.WaitStarted(1);
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      released = true;
      w.Release();
    });
  }
  EXPECT_TRUE(released);
  releaser.join();
  EXPECT_EQ(Read(4), "late");
}

}  // namespace
}  // namespace zb::rpc
