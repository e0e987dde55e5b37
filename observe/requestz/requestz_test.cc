/*
 * Exercises the trace store from the outside: event logs, sampling buckets, span index, active
 * sets, record pool and recycler. Tests share one process-wide store, so the fixture gives each a
 * hand-moved clock and family names used once; sampling depends on both. Bucket copies, active
 * lists and span lookups come with a reference per trace, which the tests give back with unref, or
 * the record could not return to the pool. Two tests at the end run producer threads against a
 * reading page.
 */
#include "observe/requestz/requestz.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "observe/requestz/requestz_internal.h"
#include "testing/logcapture.h"

namespace zb::requestz {
namespace {

using internal::trace;

// Atomic because producer threads read the clock through fakeNow while logging events.
std::atomic<int64_t> fakeNanos{0};
absl::Time fakeNow() { return absl::FromUnixNanos(fakeNanos.load()); }
void advance(absl::Duration d) { fakeNanos.fetch_add(absl::ToInt64Nanoseconds(d)); }

// Every test runs on a clock it moves itself, in families of its own.
class Store : public ::testing::Test {
 protected:
  // Each test starts at the same noon, so steps of milliseconds or seconds never cross midnight.
  void SetUp() override {
    fakeNanos.store(absl::ToUnixNanos(
        absl::FromCivil(absl::CivilSecond(2026, 3, 1, 12, 0, 0), absl::UTCTimeZone())));
    internal::setNowForTest(&fakeNow);
  }
  // Drains the worker before the clock is taken away, so values queued by one test are not handed
  // back in the middle of the next.
  void TearDown() override {
    internal::waitRecycledForTest();
    internal::setNowForTest(nullptr);
  }
  // The counter is static and lives as long as the process, so no two calls return the same name.
  // A reused family would bring along its kept traces and next sample times.
  static std::string Family() {
    static std::atomic<int> n{0};
    return "Test.fam" + std::to_string(n.fetch_add(1));
  }
};

// Events() produces the lazy texts during this call, so the result shows the values as they are
// now, not as they were when logged.
std::vector<std::string> Texts(Trace* t) {
  std::vector<std::string> out;
  for (const Event& e : t->Events()) out.push_back(e.What);
  return out;
}

// A recyclable value that counts how often it is handed back.
class Counted final : public EventValue {
 public:
  explicit Counted(int n) : n(n) {}
  std::string String() const override { return "v" + std::to_string(n); }
  int n;
};

// With the default limit of 10, e1 to e10 fit. e11 makes the counter take e5's place and pushes
// out e6, which leaves 4 head events, the counter and 5 tail events. From then on each new event
// drops one more, the oldest of the tail.
TEST_F(Store, FullLogKeepsHeadMarkerAndTail) {
  trace* t = internal::newTrace(Family(), "M");
  std::vector<absl::Time> when;
  for (int i = 1; i <= 11; ++i) {
    advance(absl::Seconds(1));
    when.push_back(fakeNow());
    t->Printf("e%d", i);
  }
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"e1", "e2", "e3", "e4", "(2 events discarded)",
                                                "e7", "e8", "e9", "e10", "e11"}));
  EXPECT_EQ(t->Events()[4].When, when[5]);  // e6's time

  advance(absl::Seconds(1));
  t->Printf("e%d", 12);
  EXPECT_EQ(Texts(t), (std::vector<std::string>{"e1", "e2", "e3", "e4", "(3 events discarded)",
                                                "e8", "e9", "e10", "e11", "e12"}));
  EXPECT_EQ(t->Events()[4].When, when[6]);  // e7's time, the last one dropped
  std::vector<Event> ev = t->Events();
  EXPECT_EQ(ev[0].Elapsed, absl::Seconds(1));  // since the start
  EXPECT_EQ(ev[9].Elapsed, absl::Seconds(1));
  t->Finish();
}

// 3 is not above 3 and 50 comes after the first event, so both calls are ignored and the default
// 10 stays; 4 is the smallest limit accepted.
TEST_F(Store, SetMaxEvents) {
  struct Case {
    int max;
    bool after_first;
    size_t kept;
  } cases[] = {{3, false, 10}, {50, true, 10}, {50, false, 50}, {4, false, 4}};
  for (const Case& c : cases) {
    trace* t = internal::newTrace(Family(), "M");
    if (c.after_first) t->Printf("first");
    t->SetMaxEvents(c.max);
    // 60 events overflow even the limit of 50, so the size of the log equals the limit in force,
    // counter included.
    for (int i = 0; i < 60; ++i) t->LazyPrintf("e%d", i);
    EXPECT_EQ(t->Events().size(), c.kept) << c.max << " " << c.after_first;
    t->Finish();
  }
}

TEST_F(Store, LazyPrintfFormatsWhenShownFromACopy) {
  trace* t = internal::newTrace(Family(), "M");
  std::string s = "before";
  t->LazyPrintf("%s %d %v", s, 7, absl::Seconds(2) == absl::Seconds(2));
  // Changed between logging and showing: a stored reference to s would print "after".
  s = "after";
  EXPECT_EQ(Texts(t), std::vector<std::string>{"before 7 true"});
  EXPECT_FALSE(t->Events()[0].Recyclable);
  t->Finish();
}

// The position in this list is the bucket number the other tests use: 3 is ≥0.2s and 8 is errors,
// for example.
TEST_F(Store, ConditionTexts) {
  std::vector<std::string> got;
  for (const internal::cond* c : internal::conditions()) got.push_back(c->String());
  EXPECT_EQ(got, (std::vector<std::string>{"≥0s", "≥0.05s", "≥0.1s", "≥0.2s", "≥0.5s", "≥1s",
                                           "≥10s", "≥100s", "errors"}));
}

// Which buckets hold the trace, plain then traced.
std::vector<int> Holding(const std::string& fam, trace* t, bool traced) {
  // Compares addresses only, so the caller must hold a reference to t; a recycled record could
  // already stand for another trace.
  std::vector<int> out;
  for (int b = 0; b < internal::kNumTraceBuckets; ++b) {
    internal::traceBucket* bk = internal::lookupBucket(fam, b, traced);
    if (bk == nullptr) continue;
    for (trace* x : bk->copy()) {
      if (x == t) out.push_back(b);
      // copy() took a reference on each trace, matching or not, so each one is given back.
      x->unref();
    }
  }
  return out;
}

// 300 ms satisfies ≥0s, ≥0.05s, ≥0.1s and ≥0.2s but not ≥0.5s, hence buckets 0 to 3. An error adds
// bucket 8, and a trace id repeats the same set in the traced buckets.
TEST_F(Store, FinishOffersTheTraceToEveryMatchingBucket) {
  struct Case {
    bool error;
    uint64_t trace_id;
    std::vector<int> plain, traced;
  } cases[] = {
      {false, 0, {0, 1, 2, 3}, {}},
      {true, 0, {0, 1, 2, 3, 8}, {}},
      {false, 99, {0, 1, 2, 3}, {0, 1, 2, 3}},
      {true, 99, {0, 1, 2, 3, 8}, {0, 1, 2, 3, 8}},
  };
  for (const Case& c : cases) {
    // A new family per case, since the previous case's trace has already used up the sample in its
    // buckets.
    const std::string fam = Family();
    trace* t = internal::newTrace(fam, "M");
    if (c.error) t->SetError();
    if (c.trace_id != 0) t->SetOrvelInfo(c.trace_id, 5);
    advance(absl::Milliseconds(300));
    t->ref();  // the test's own hold, to look at it after Finish
    t->Finish();
    EXPECT_EQ(Holding(fam, t, false), c.plain);
    EXPECT_EQ(Holding(fam, t, true), c.traced);
    EXPECT_EQ(t->elapsed(), absl::Milliseconds(300));
    t->unref();
  }
}

// a stops at 0 ms and takes bucket 0's sample. b stops at 10 ms, which is long enough for that
// bucket's condition but before its next sample time, so it is turned down. c stops at 160 ms and
// is kept.
TEST_F(Store, BucketsSampleByStopTime) {
  const std::string fam = Family();
  trace* a = internal::newTrace(fam, "M");
  trace* b = internal::newTrace(fam, "M");
  a->ref();
  b->ref();
  a->Finish();
  advance(absl::Milliseconds(10));
  b->Finish();
  EXPECT_EQ(Holding(fam, a, false), std::vector<int>{0});
  EXPECT_EQ(Holding(fam, b, false), std::vector<int>{});
  advance(absl::Milliseconds(150));  // past any next sample time
  trace* c = internal::newTrace(fam, "M");
  c->ref();
  c->Finish();
  EXPECT_EQ(Holding(fam, c, false), std::vector<int>{0});
  for (trace* t : {a, b, c}) t->unref();
}

TEST_F(Store, EleventhKeptTraceEvictsTheOldestWhichAPageCopyKeepsWhole) {
  const std::string fam = Family();
  std::vector<trace*> kept;
  for (int i = 0; i < 10; ++i) {
    // 200 ms between stops takes each trace past the next sample time, so all ten are kept and
    // fill the ring exactly. Each lasts 0 s and so matches bucket 0 alone.
    advance(absl::Milliseconds(200));
    trace* t = internal::newTrace(fam, "M");
    t->Printf("trace %d", i);
    kept.push_back(t);
    t->Finish();
  }
  internal::traceBucket* b0 = internal::lookupBucket(fam, 0, false);
  ASSERT_NE(b0, nullptr);
  std::vector<trace*> page = b0->copy();
  ASSERT_EQ(page, kept);
  // Taken while both the bucket and the page hold the trace; eviction must lower it by exactly
  // one.
  const int32_t oldRefs = page[0]->refs();

  advance(absl::Milliseconds(200));
  trace* eleventh = internal::newTrace(fam, "M");
  eleventh->Finish();
  std::vector<trace*> now = b0->copy();
  ASSERT_EQ(now.size(), 10u);
  EXPECT_EQ(now.front(), kept[1]);
  EXPECT_EQ(now.back(), eleventh);
  for (trace* t : now) t->unref();

  // Evicted, but the page still holds it: nothing of it is reset.
  EXPECT_EQ(page[0]->refs(), oldRefs - 1);
  EXPECT_EQ(page[0]->family(), fam);
  EXPECT_EQ(Texts(page[0]), std::vector<std::string>{"trace 0"});
  // Read after the eleventh trace was made, because newTrace may itself take a record from the
  // pool.
  const size_t pooled = internal::poolSizeForTest();
  // Traces 1 to 9 are still held by the bucket, so only the evicted trace 0 loses its last
  // reference here.
  for (trace* t : page) t->unref();
  EXPECT_EQ(internal::poolSizeForTest(), pooled + 1);  // the evicted one, recycled now
}

TEST_F(Store, RecyclerGetsEachValueOnceAndIgnoresTheCounter) {
  // The recycler runs on this thread when a full log drops events and on the recycling worker
  // after Finish, so its results need a lock.
  std::mutex mu;
  std::vector<int> got;
  int others = 0;
  const std::string fam = Family();
  internal::newTrace(fam, "warm")->Finish();  // takes the buckets' next sample
  // 1 ms is too short for bucket 0 to sample again, so no bucket keeps t and Finish lets go of its
  // events.
  advance(absl::Milliseconds(1));
  trace* t = internal::newTrace(fam, "M");
  t->SetRecycler([&](std::shared_ptr<EventValue> v) {
    std::lock_guard<std::mutex> l(mu);
    if (auto* c = dynamic_cast<Counted*>(v.get())) {
      got.push_back(c->n);
    } else {
      ++others;
    }
  });
  for (int i = 1; i <= 15; ++i) t->LazyLog(std::make_shared<Counted>(i), true);
  {
    // The block releases mu before Finish and the wait below; the recycler locks mu too, so
    // waiting with it held would never end.
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(got, (std::vector<int>{5, 6, 7, 8, 9, 10}));  // dropped, when dropped
  }
  EXPECT_EQ(Texts(t)[4], "(6 events discarded)");
  // The dropped events were logged as sensitive, and the counter standing for them must stay so.
  EXPECT_TRUE(t->Events()[4].Sensitive);
  t->Finish();
  // After Finish the remaining values are handed back by the worker, in log order: 1 to 4, the
  // counter, then 11 to 15.
  internal::waitRecycledForTest();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(got, (std::vector<int>{5, 6, 7, 8, 9, 10, 1, 2, 3, 4, 11, 12, 13, 14, 15}));
  EXPECT_EQ(others, 1);  // the counter, which the recycler ignored
}

// A bucket's next sample time starts at 0, so the first trace of a family is always due. Its
// latency must also be in the histogram by the time Finish returns, as nothing waits here.
TEST_F(Store, FirstTraceOfANewFamilyLandsInItsBuckets) {
  for (int i = 0; i < 20; ++i) {
    const std::string fam = Family();
    trace* t = internal::newTrace(fam, "M");
    t->ref();
    t->Finish();
    EXPECT_EQ(Holding(fam, t, false), std::vector<int>{0}) << fam;
    t->unref();
    internal::family* f = internal::getFamily(fam, false);
    ASSERT_NE(f, nullptr);
    std::lock_guard<std::mutex> l(f->LatencyMu);
    EXPECT_EQ(f->Latency.Total().total(), 1);
  }
}

TEST_F(Store, RecyclingAnOlderTraceLeavesTheNewerSpanEntry) {
  const std::string fam = Family();
  internal::newTrace(fam, "warm")->Finish();  // takes the buckets' next sample
  advance(absl::Milliseconds(1));
  trace* older = internal::newTrace(fam, "M");
  older->SetOrvelInfo(0, 4242);
  trace* newer = internal::newTrace(fam, "M");
  // The same span id again: the index now names newer, and recycling older may remove the entry
  // only if it still points to older.
  newer->SetOrvelInfo(0, 4242);
  const size_t pooled = internal::poolSizeForTest();
  older->Finish();  // not sampled: recycled at once
  EXPECT_EQ(internal::poolSizeForTest(), pooled + 1);
  trace* found = internal::lookupSpan(4242);
  EXPECT_EQ(found, newer);
  if (found != nullptr) found->unref();
  newer->Finish();
}

// A lookup reference outlives Finish: the record keeps its fields and is recycled, leaving the
// index, only when held is given back.
TEST_F(Store, SpanIndexForgetsARecycledTrace) {
  const std::string fam = Family();
  internal::newTrace(fam, "warm")->Finish();
  advance(absl::Milliseconds(1));
  trace* t = internal::newTrace(fam, "M");
  t->SetOrvelInfo(0, 777001);
  trace* held = internal::lookupSpan(777001);
  ASSERT_EQ(held, t);
  t->Finish();  // the page's reference keeps it
  EXPECT_EQ(held->method(), "M");
  held->unref();
  EXPECT_EQ(internal::lookupSpan(777001), nullptr);
}

TEST_F(Store, ActiveTraces) {
  const std::string fam = Family();
  std::vector<trace*> live;
  for (int i = 0; i < 25; ++i) {
    // Distinct start times, 1 ms apart, make the oldest-first order below exact.
    advance(absl::Milliseconds(1));
    live.push_back(internal::newTrace(fam, "M"));
  }
  struct Case {
    int n;
    // -1 allows 10,000 and 0 means 20, so of 25 live traces they return 25 and 20.
    size_t want;
  } cases[] = {{-1, 25}, {0, 20}, {3, 3}, {100, 25}};
  for (const Case& c : cases) {
    std::vector<trace*> got = internal::getActiveTraces(fam, c.n);
    ASSERT_EQ(got.size(), c.want) << c.n;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], live[i]) << c.n;  // oldest first
    for (trace* t : got) t->unref();
  }
  EXPECT_EQ(internal::activeSet(fam)->approxLen(), 25);
  for (trace* t : live) t->Finish();
  EXPECT_EQ(internal::activeSet(fam)->approxLen(), 0);
  EXPECT_TRUE(internal::getActiveTraces("Test.no such family", 5).empty());
  // Buckets are numbered 0 to 8, so 9 is the first number out of range.
  EXPECT_EQ(internal::lookupBucket(fam, 9, false), nullptr);
  EXPECT_EQ(internal::lookupBucket("Test.no such family", 0, false), nullptr);
}

TEST_F(Store, DebugModeReportsUseAfterFinishAndNeverPools) {
  const flag::Flag* f = flag::Lookup("requestz_debug_use_after_finish");
  ASSERT_NE(f, nullptr);
  // Set returns something that tests false on success.
  ASSERT_FALSE(f->value->Set("true"));
  testutil::PlatformLogCapture cap;
  const std::string fam = Family();
  internal::newTrace(fam, "warm")->Finish();
  advance(absl::Milliseconds(1));
  trace* t = internal::newTrace(fam, "M");
  const size_t pooled = internal::poolSizeForTest();
  t->Finish();
  EXPECT_EQ(internal::poolSizeForTest(), pooled);
  // One report for this late event and one for the second Finish make the two lines expected
  // below; the correctly finished warm trace adds none.
  t->Printf("late");
  t->Finish();
  // Switched off before the checks that follow, since a failing ASSERT leaves the test and the
  // flag would stay on for later ones.
  ASSERT_FALSE(f->value->Set("false"));
  std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("requestz: trace used after finish:\nFinished at:\n"), std::string::npos);
  EXPECT_NE(lines[0].find("\nUsed at:\n"), std::string::npos);
  EXPECT_NE(lines[1].find("requestz: trace finished twice"), std::string::npos);
  EXPECT_EQ(Texts(t), std::vector<std::string>{"late"});  // still recorded
  // Deleted as trace*, because the destructor of the Trace interface is protected.
  delete t;                                               // never pooled, and nothing else holds it
}

// A pooled value whose text another producer could see if a page printed a
// record after it went back to the pool.
class Pooled final : public EventValue {
 public:
  std::string String() const override {
    std::lock_guard<std::mutex> l(mu);
    return text;
  }
  // Guards text against a page reading while the pool rewrites it, so a value recycled too early
  // shows as a wrong text the test can count rather than as a data race.
  mutable std::mutex mu;
  std::string text;
};

// A free list shared by all producers: a value dropped by one trace is soon rewritten for another.
// The list's lock and a value's lock are never held together, so their order cannot deadlock.
struct ValuePool {
  std::mutex mu;
  std::vector<std::shared_ptr<Pooled>> free;
  std::shared_ptr<Pooled> Get(const std::string& text) {
    std::shared_ptr<Pooled> p;
    {
      std::lock_guard<std::mutex> l(mu);
      if (!free.empty()) {
        p = std::move(free.back());
        free.pop_back();
      }
    }
    if (p == nullptr) p = std::make_shared<Pooled>();
    std::lock_guard<std::mutex> l(p->mu);
    p->text = text;
    return p;
  }
  void Put(std::shared_ptr<EventValue> v) {
    // The cast filters out the counter of discarded events, which a recycler can also be handed.
    auto p = std::dynamic_pointer_cast<Pooled>(v);
    if (p == nullptr) return;
    {
      std::lock_guard<std::mutex> l(p->mu);
      // Overwritten at once, so a page still showing the value is caught even before another
      // producer reuses it.
      p->text = "recycled";
    }
    std::lock_guard<std::mutex> l(mu);
    free.push_back(std::move(p));
  }
};

// Past its tenth event each LazyLog drops at least one value into the shared pool. If Events()
// read a value after it was dropped, trace 1 could show "recycled" or "producer 3", and bad would
// count it.
TEST_F(Store, EventTextsWhileProducersDropEventsShowTheirOwnPayload) {
  constexpr int kProducers = 8;
  ValuePool pool;
  std::vector<trace*> traces;
  const std::string fam = Family();
  for (int i = 0; i < kProducers; ++i) {
    trace* t = internal::newTrace(fam, "M");
    t->SetRecycler([&pool](std::shared_ptr<EventValue> v) { pool.Put(std::move(v)); });
    traces.push_back(t);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int i = 0; i < kProducers; ++i) {
    producers.emplace_back([&, i] {
      for (int n = 0; n < 2000; ++n) {
        traces[i]->LazyLog(pool.Get("producer " + std::to_string(i)), true);
      }
    });
  }
  // A plain int is enough: only the reader writes it, and it is checked after the join.
  int bad = 0;
  std::thread reader([&] {
    while (!stop.load()) {
      for (int i = 0; i < kProducers; ++i) {
        for (const Event& e : traces[i]->Events()) {
          if (e.What != "producer " + std::to_string(i) &&
              e.What.find("events discarded") == std::string::npos) {
            ++bad;
          }
        }
      }
    }
  });
  for (auto& p : producers) p.join();
  // Set only after the producers are done, so the reader keeps reading for as long as events are
  // being dropped.
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad, 0);
  // The reader uses these pointers without references of its own, so no trace may finish before it
  // has been joined.
  for (trace* t : traces) t->Finish();
  internal::waitRecycledForTest();  // the recycler uses the pool
}

// Producers, finishing tasks and a page all at once, for the race detector.
TEST_F(Store, StressNewFinishAndPages) {
  // Nothing here advances the fake clock; with time standing still, buckets would not come due
  // again and the rings would hardly be exercised.
  internal::setNowForTest(nullptr);
  const std::string fam = Family();
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      for (int n = 0; n < 3000; ++n) {
        Trace* t = New(fam, "M");
        t->SetRecycler([](std::shared_ptr<EventValue>) {});
        // Span ids repeat within a worker: for worker 0, n = 14 and n = 364 both give 14. Index
        // entries are thus replaced and removed while the page looks up ids 0 to 49, which are
        // worker 0's.
        if (n % 7 == 0) t->SetOrvelInfo(n, static_cast<uint64_t>(w * 100000 + n % 50));
        t->LazyPrintf("n=%d", n);
        t->LazyLog(std::make_shared<Counted>(n), true);
        if (n % 5 == 0) t->SetError();
        t->Finish();
      }
    });
  }
  std::thread page([&] {
    while (!stop.load()) {
      for (int b = 0; b < internal::kNumTraceBuckets; ++b) {
        for (bool traced : {false, true}) {
          if (internal::traceBucket* bk = internal::lookupBucket(fam, b, traced)) {
            for (trace* t : bk->copy()) {
              (void)t->Events();
              // The page may hold the last reference, so records are recycled from this thread as
              // well as from the workers.
              t->unref();
            }
          }
        }
      }
      for (trace* t : internal::getActiveTraces(fam, -1)) {
        (void)t->Events();
        t->unref();
      }
      for (uint64_t s = 0; s < 50; ++s) {
        if (trace* t = internal::lookupSpan(s)) {
          (void)t->Events();
          t->unref();
        }
      }
    }
  });
  for (auto& w : workers) w.join();
  stop.store(true);
  page.join();
  // With every trace finished, the approximate length must be exactly zero; anything else is a
  // trace left in the active set.
  EXPECT_EQ(internal::activeSet(fam)->approxLen(), 0);
}

}  // namespace
}  // namespace zb::requestz
