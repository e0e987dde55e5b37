/*
 * Keeps traces of running and recently finished requests in memory. New takes a record from a
 * pool, fills it and enters it in its family's active set; the producer adds events until Finish
 * takes it out, offers it to the latency and error buckets and adds its latency to the family's
 * series. Records are counted: the producer, each bucket and each reader hold a reference, while
 * the active set and the span index hold plain pointers. The last unref queues recyclable values
 * for the worker and pools the record. initStore has to run once at start-up, as it starts that
 * worker.
 */
#include "observe/requestz/requestz.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <shared_mutex>
#include <thread>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/stackdump/stackdump.h"
#include "observe/requestz/requestz_internal.h"
#include "observe/timeseries/timeseries.h"
#include "platform/init.h"
#include "platform/logger.h"

namespace zb::requestz {
namespace internal {
namespace {

constexpr size_t kMaxStack = 4096;

std::atomic<bool>* debugFlag = nullptr;
bool inCluster = false;

absl::Time wallNow() { return absl::Now(); }
// The clock can be swapped at any time for tests, so it is an atomic function pointer that is read
// anew on each call.
std::atomic<NowFunc> nowFunc{&wallNow};
absl::Time now() { return nowFunc.load(std::memory_order_relaxed)(); }

std::string stackText() {
  std::string s = stackdump::CallerText(2);
  if (s.size() > kMaxStack) s.resize(kMaxStack);
  return s;
}

// Looked up once and kept, so events do not load the zone each time.
const absl::TimeZone& localZone() {
  static const absl::TimeZone* tz = new absl::TimeZone(absl::LocalTimeZone());
  return *tz;
}

int dayOfMonth(absl::Time t) { return absl::ToCivilDay(t, localZone()).day(); }

// The shift clears the top bit, so the result is never negative and the remainder taken in
// traceBucket::add stays between 0 and its limit. One generator per thread needs no lock.
int64_t random63() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<int64_t>(rng() >> 1);
}

// Process-wide tables: made on first use, never destroyed.
struct tables {
  platform::RWMutex familiesMu;
  // Entries are never erased and sit behind unique_ptr, so a family pointer stays valid after the
  // lock is released. std::less<> allows a lookup by string_view without making a string.
  std::map<std::string, std::unique_ptr<family>, std::less<>> families;
  platform::RWMutex activeMu;
  std::map<std::string, std::unique_ptr<traceSet>, std::less<>> active;
  std::mutex spanMu;
  // Holds no references. An entry must go before its record is pooled, and unref sees to that
  // under spanMu.
  std::unordered_map<uint64_t, trace*> spans;
  std::mutex poolMu;
  std::vector<trace*> pool;
  std::atomic<uint64_t> counter{0};
};

tables& T() {
  static tables* t = new tables;
  return *t;
}

// The one recycling worker: hands recyclable values back off the callers'
// paths, one trace's values in their order. It is woken for a batch of
// traces, not for each: a wake-up costs more than recycling many of them,
// and a busy server ends a trace per call. Fewer pending traces wait at
// most kRecycleLinger, and a process with none pending never wakes.
class recycleQueue {
 public:
  struct job {
    Recycler r;
    std::vector<std::shared_ptr<EventValue>> values;
  };
  static constexpr size_t kRecycleBatch = 32;
  static constexpr std::chrono::milliseconds kRecycleLinger{100};

  void start() {
    std::thread([this] { run(); }).detach();
  }
  void push(job j) {
    // Decided under mu_, signalled after it. The 2nd to 31st job wakes nobody, as the worker
    // already waits with a time limit. A busy worker needs no signal either: it looks at q_ again
    // before it sleeps.
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      q_.push_back(std::move(j));
      ++queued_;
      // The first job wakes a worker that sleeps without a time limit, so
      // that it sets one; a full batch wakes it at once.
      wake = sleeping_ && (q_.size() == 1 || q_.size() >= kRecycleBatch);
    }
    if (wake) work_.notify_one();
  }
  // Waits only for jobs queued before the call; later ones do not prolong it. flushing_ makes the
  // worker skip its linger. Needs the worker to be running if jobs are pending.
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    const uint64_t target = queued_;
    ++flushing_;
    work_.notify_one();
    done_cv_.wait(l, [&] { return done_ >= target; });
    --flushing_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      sleeping_ = true;
      if (q_.empty()) {
        // The first job sets the time limit of its batch.
        work_.wait(l, [&] { return !q_.empty(); });
        // Goes round again so that the limited wait below starts when the first job has arrived.
        continue;
      }
      if (q_.size() < kRecycleBatch && flushing_ == 0) {
        work_.wait_for(l, kRecycleLinger,
                       [&] { return q_.size() >= kRecycleBatch || flushing_ != 0; });
      }
      sleeping_ = false;
      std::deque<job> batch;
      // Takes the whole queue, so that recyclers run without mu_ and producers can go on pushing
      // meanwhile.
      batch.swap(q_);
      l.unlock();
      for (job& j : batch) {
        for (auto& v : j.values) j.r(std::move(v));
      }
      // Destroys the recyclers and what they captured before the jobs count as done, and outside
      // the lock.
      batch.clear();
      l.lock();
      // Counts what was taken so far: with 5 jobs handled and 2 pushed meanwhile, queued_ is 7, q_
      // holds 2 and done_ becomes 5.
      done_ = queued_ - q_.size();
      done_cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable work_;     // jobs for the worker
  std::condition_variable done_cv_;  // jobs done, for wait
  std::deque<job> q_;
  uint64_t queued_ = 0;
  uint64_t done_ = 0;
  bool sleeping_ = false;  // the worker waits on work_
  int flushing_ = 0;       // callers of wait
};

recycleQueue& recycler() {
  static recycleQueue* q = new recycleQueue;
  return *q;
}

// Body of the background thread that newTrace starts. Several traces of a new family can each
// start one, so the name is looked up again under the exclusive lock.
void allocFamily(const std::string& name) {
  tables& t = T();
  std::unique_lock l(t.familiesMu);
  if (t.families.find(name) == t.families.end()) {
    t.families.emplace(name, std::make_unique<family>());
  }
}

traceSet* findSet(std::string_view name) {
  tables& t = T();
  std::shared_lock l(t.activeMu);
  auto it = t.active.find(name);
  return it == t.active.end() ? nullptr : it->second.get();
}

// Tries the shared lock first, since a set is made only once per family. The second lookup is
// needed because another thread may have added the set between the two locks.
traceSet* getSet(std::string_view name) {
  if (traceSet* s = findSet(name)) return s;
  tables& t = T();
  std::unique_lock l(t.activeMu);
  auto it = t.active.find(name);
  if (it == t.active.end())
    it = t.active.emplace(std::string(name), std::make_unique<traceSet>()).first;
  return it->second.get();
}

}  // namespace

// False until initStore has registered the flag; afterwards the flag is read on each call.
bool debugMode() { return debugFlag != nullptr && debugFlag->load(std::memory_order_relaxed); }
void setNowForTest(NowFunc f) { nowFunc.store(f == nullptr ? &wallNow : f); }
void waitRecycledForTest() { recycler().wait(); }

std::string discarded::String() const { return platform::Sprintf("(%d events discarded)", n); }

std::string minCond::String() const { return platform::Sprintf("≥%gs", absl::ToDoubleSeconds(d_)); }

// The position is the bucket number used by lookupBucket and the page: 0 to 7 are minimum
// latencies, 8 is errors. Conditions overlap, so a trace of 300 ms matches 0, 1, 2 and 3. Built
// once and shared by all families.
const std::array<const cond*, kNumTraceBuckets>& conditions() {
  static const auto* c =
      new std::array<const cond*, kNumTraceBuckets>{new minCond(absl::ZeroDuration()),
                                                    new minCond(absl::Milliseconds(50)),
                                                    new minCond(absl::Milliseconds(100)),
                                                    new minCond(absl::Milliseconds(200)),
                                                    new minCond(absl::Milliseconds(500)),
                                                    new minCond(absl::Seconds(1)),
                                                    new minCond(absl::Seconds(10)),
                                                    new minCond(absl::Seconds(100)),
                                                    new errorCond()};
  return *c;
}

// ---- trace ----

namespace {
// A few free records per thread in front of the shared pool, so that
// threads serving calls at once do not meet on its lock; the rest goes to
// the shared pool, also when the thread ends.
constexpr size_t kLocalPool = 32;
struct localPool {
  std::vector<trace*> free;
  // Can run late, when a thread ends; the shared tables are never destroyed, so they are still
  // there.
  ~localPool() {
    std::lock_guard<std::mutex> l(T().poolMu);
    T().pool.insert(T().pool.end(), free.begin(), free.end());
  }
};
thread_local localPool local;

// Returns nullptr when both this thread's list and the shared pool are empty; newTrace then
// allocates. Records on other threads' lists are not looked at.
trace* takeRecord() {
  if (!local.free.empty()) {
    trace* tr = local.free.back();
    local.free.pop_back();
    return tr;
  }
  tables& t = T();
  std::lock_guard<std::mutex> l(t.poolMu);
  if (t.pool.empty()) return nullptr;
  trace* tr = t.pool.back();
  t.pool.pop_back();
  return tr;
}

void putRecord(trace* tr) {
  if (local.free.size() < kLocalPool) {
    local.free.push_back(tr);
    return;
  }
  tables& t = T();
  std::lock_guard<std::mutex> l(t.poolMu);
  t.pool.push_back(tr);
}
}  // namespace

size_t poolSizeForTest() {
  std::lock_guard<std::mutex> l(T().poolMu);
  return T().pool.size() + local.free.size();
}

trace* newTrace(std::string_view fam, std::string_view method) {
  tables& t = T();
  trace* tr = takeRecord();
  if (tr == nullptr) tr = new trace;
  // Each use of a record gets a new id, starting at 1. The active set is keyed by it, so a reused
  // record cannot be mistaken for its former trace.
  tr->id_.store(t.counter.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // This one reference belongs to the producer, and Finish gives it back.
  tr->refs_.store(1, std::memory_order_release);
  {
    std::unique_lock l(tr->mu_);
    tr->Family_.assign(fam);
    tr->Method_.assign(method);
    tr->Start_ = now();
    tr->maxEvents_ = kDefaultMaxEvents;
    tr->events_.reserve(kDefaultMaxEvents);
  }
  tr->set_ = getSet(fam);
  // Only after the fields are filled, because from here on a page can find the trace and read it.
  tr->set_->add(tr);
  tr->family_ = getFamily(fam, false);
  // Building a family means building all its buckets and its latency series, so the first caller
  // does not wait for it. The thread gets its own copy of the name, as `fam` may be gone by then.
  // If family_ is still null at the end, Finish looks the family up or makes it.
  if (tr->family_ == nullptr) {
    std::thread([name = std::string(fam)] { allocFamily(name); }).detach();
  }
  return tr;
}

void trace::addEvent(std::shared_ptr<EventValue> what, bool recyclable, bool sensitive) {
  if (debugMode()) {
    std::string finished;
    {
      // Only copied under the lock; the stack text and the log line are made after its release.
      std::shared_lock l(mu_);
      finished = finishStack_;
    }
    if (!finished.empty()) {
      platform::LogPrint(
          platform::Sprintf("requestz: trace used after finish:\nFinished at:\n%s\nUsed at:\n%s",
                            finished, stackText()));
    }
  }
  const absl::Time t = now();
  const int day = dayOfMonth(t);
  std::unique_lock l(mu_);
  event e;
  e.When = t;
  e.What = std::move(what);
  e.Recyclable = recyclable;
  e.Sensitive = sensitive;
  // The first event counts from the start of the trace and later ones from the event before them,
  // so the elapsed times add up along the list.
  if (events_.empty()) {
    e.Elapsed = t - Start_;
  } else {
    e.Elapsed = t - events_.back().When;
    e.NewDay = day != lastDay_;
  }
  lastDay_ = day;
  if (static_cast<int>(events_.size()) < maxEvents_) {
    events_.push_back(std::move(e));
    return;
  }
  // The log is full: keep its head and its tail, and count what goes from
  // the middle in place of the first dropped event.
  const int di = (maxEvents_ - 1) / 2;
  // With maxEvents_ 10, di is 4: events 0 to 3 stay, slot 4 becomes the counter, slot 5 is
  // dropped, 6 to 9 move down by one and the new event goes into slot 9.
  event& d = events_[di];
  if (disc_ != nullptr && d.What == disc_) {
    ++disc_->n;
  } else {
    // Starts at 2 because the first overflow removes two events, the one replaced by the counter
    // and the one after it. Each later overflow removes one.
    disc_ = std::make_shared<discarded>(2);
    // Called directly and under mu_, unlike the queued hand-back in unref, so a recycler must not
    // call into this trace.
    if (recycler_ && d.Recyclable) recycler_(std::move(d.What));
    d.What = disc_;
  }
  event& next = events_[di + 1];
  // The counter carries the time of the latest event it stands for.
  d.When = next.When;
  if (recycler_ && next.Recyclable) recycler_(std::move(next.What));
  std::move(events_.begin() + di + 2, events_.end(), events_.begin() + di + 1);
  events_.back() = std::move(e);
}

void trace::LazyLog(std::shared_ptr<EventValue> v, bool sensitive) {
  addEvent(std::move(v), true, sensitive);
}

void trace::addLazyPrintf(std::shared_ptr<EventValue> v) { addEvent(std::move(v), false, false); }

namespace {
class text final : public EventValue {
 public:
  explicit text(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return s_; }

 private:
  std::string s_;
};
}  // namespace

void trace::addPrintf(std::string s) {
  addEvent(std::make_shared<text>(std::move(s)), false, false);
}

// Values are turned into text here, when a page reads them, so a lazily logged value that nobody
// views is never formatted. It happens under the shared lock, which also keeps the discarded count
// steady.
std::vector<Event> trace::Events() {
  std::shared_lock l(mu_);
  std::vector<Event> out;
  out.reserve(events_.size());
  for (const event& e : events_) {
    Event o;
    o.When = e.When;
    o.Elapsed = e.Elapsed;
    if (e.What != nullptr) {
      o.What = e.What->String();
      o.WhatHTML = e.What->HTML();
    }
    o.NewDay = e.NewDay;
    o.Recyclable = e.Recyclable;
    o.Sensitive = e.Sensitive;
    out.push_back(std::move(o));
  }
  return out;
}

void trace::SetMaxEvents(int n) {
  std::unique_lock l(mu_);
  // Ignored once an event is logged, and for n of 3 or less. The smallest limit, 4, gives di = 1:
  // one event at the head, the counter and two at the tail.
  if (events_.empty() && n > 3) {
    maxEvents_ = n;
    events_.reserve(n);
  }
}

void trace::SetOrvelInfo(uint64_t trace_id, uint64_t span_id) {
  {
    std::unique_lock l(mu_);
    traceID_ = trace_id;
    spanID_ = span_id;
  }
  // Set before the entry is made, so an unref that follows goes through the index and removes it.
  indexed_.store(true, std::memory_order_release);
  tables& t = T();
  std::lock_guard<std::mutex> l(t.spanMu);
  // With a duplicate span id the latest trace wins; the earlier one can no longer be found by it.
  t.spans[span_id] = this;
}

// Has to come before Finish, which reads the mark once to choose the buckets.
void trace::SetError() {
  std::unique_lock l(mu_);
  IsError_ = true;
}

void trace::SetLazyTitle(LazyTitle title) {
  std::unique_lock l(mu_);
  LazyTitle_ = std::move(title);
}

void trace::SetRecycler(Recycler r) {
  std::unique_lock l(mu_);
  recycler_ = std::move(r);
}

std::string trace::family() const {
  std::shared_lock l(mu_);
  return Family_;
}
std::string trace::method() const {
  std::shared_lock l(mu_);
  return Method_;
}
absl::Time trace::start() const {
  std::shared_lock l(mu_);
  return Start_;
}
absl::Duration trace::elapsed() const {
  std::shared_lock l(mu_);
  return Elapsed_;
}
bool trace::isError() const {
  std::shared_lock l(mu_);
  return IsError_;
}
uint64_t trace::traceID() const {
  std::shared_lock l(mu_);
  return traceID_;
}
uint64_t trace::spanID() const {
  std::shared_lock l(mu_);
  return spanID_;
}
std::optional<platform::SafeHtml> trace::title() const {
  LazyTitle f;
  {
    std::shared_lock l(mu_);
    if (!LazyTitle_) return std::nullopt;
    // Copied so that the title function runs without mu_ and may itself read the trace.
    f = LazyTitle_;
  }
  return f();
}

void trace::Finish() {
  if (finished_.exchange(true, std::memory_order_acq_rel)) {
    // Producers finish once; a second call must not take the producer's
    // reference again, which could recycle a record that others hold.
    platform::LogPrint("requestz: trace finished twice:\n" + stackText());
    return;
  }
  std::string fam;
  absl::Duration elapsed;
  bool isErr;
  uint64_t traceID;
  int64_t stop;
  {
    // Takes everything needed below in one step, so that the buckets and the histogram work from
    // the same values.
    std::unique_lock l(mu_);
    Elapsed_ = now() - Start_;
    if (debugMode()) finishStack_ = stackText();
    fam = Family_;
    elapsed = Elapsed_;
    isErr = IsError_;
    traceID = traceID_;
    stop = absl::ToUnixNanos(Start_ + Elapsed_);
  }
  // The set holds no reference, so the trace must leave it before the producer's reference is
  // given up at the end.
  set_->remove(this);
  // `struct` is needed because the method trace::family hides the type's name here.
  struct family* f = family_ != nullptr ? family_ : getFamily(fam, true);
  const auto& conds = conditions();
  for (int i = 0; i < kNumTraceBuckets; ++i) {
    // Each matching bucket decides for itself whether it takes the trace. A failed trace of 300 ms
    // is offered to buckets 0 to 3 and to 8.
    if (conds[i]->match(elapsed, isErr)) f->Buckets[i]->add(this, stop);
  }
  if (traceID != 0) {
    for (int i = 0; i < kNumTraceBuckets; ++i) {
      if (conds[i]->match(elapsed, isErr)) f->TracedBuckets[i]->add(this, stop);
    }
  }
  histogram h;
  // Latencies are recorded in whole microseconds; 700,000 ns becomes 700.
  h.addMeasurement(absl::ToInt64Nanoseconds(elapsed) / 1000);
  {
    std::lock_guard<std::mutex> l(f->LatencyMu);
    f->Latency.Add(h);
  }
  unref();
}

void trace::unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Several holders can see the count reach zero when a page revives the
  // trace through the span index and lets go again; whoever moves it from
  // zero to dead recycles it, so a record is pooled once.
  int32_t zero = 0;
  if (indexed_.load(std::memory_order_acquire)) {
    tables& t = T();
    // lookupSpan takes its reference under the same lock. It either comes first, and the exchange
    // below fails, or finds the entry gone.
    std::lock_guard<std::mutex> l(t.spanMu);
    // A page may have revived the trace through the index meanwhile.
    if (!refs_.compare_exchange_strong(zero, kDead, std::memory_order_acq_rel)) return;
    uint64_t span;
    {
      std::shared_lock rl(mu_);
      span = spanID_;
    }
    // A later trace with the same span id may own the entry by now.
    auto it = t.spans.find(span);
    if (it != t.spans.end() && it->second == this) t.spans.erase(it);
  } else if (!refs_.compare_exchange_strong(zero, kDead, std::memory_order_acq_rel)) {
    return;
  }
  {
    std::unique_lock l(mu_);
    if (recycler_) {
      recycleQueue::job j;
      // Values are handed over in the order they were logged, and the recycler moves with them,
      // since the record may serve another trace before the worker runs.
      j.r = std::move(recycler_);
      for (event& e : events_) {
        if (e.Recyclable && e.What != nullptr) j.values.push_back(std::move(e.What));
      }
      recycler().push(std::move(j));
    }
  }
  // In debug mode the record stays out of the pool, so a late use finds its
  // finish stack instead of another request's data.
  if (debugMode()) return;
  reset();
  putRecord(this);
}

// Clears everything the next user could see. The count stays at kDead until newTrace sets it to 1.
// Strings and the event list keep their memory, which is the gain from pooling.
void trace::reset() {
  std::unique_lock l(mu_);
  id_.store(0, std::memory_order_relaxed);
  Family_.clear();
  Method_.clear();
  LazyTitle_ = nullptr;
  Start_ = absl::Time();
  traceID_ = 0;
  spanID_ = 0;
  IsError_ = false;
  Elapsed_ = absl::ZeroDuration();
  events_.clear();
  maxEvents_ = kDefaultMaxEvents;
  lastDay_ = 0;
  recycler_ = nullptr;
  disc_.reset();
  finishStack_.clear();
  indexed_.store(false, std::memory_order_relaxed);
  finished_.store(false, std::memory_order_relaxed);
  set_ = nullptr;
  family_ = nullptr;
}

// ---- buckets, families, sets ----

void traceBucket::add(trace* t, int64_t stop) {
  const int64_t next = atomicNextSample_.load(std::memory_order_relaxed);
  if (stop < next) return;
  // The next sample is due 50 to just under 150 ms after this stop time, so a burst of requests
  // does not push out all older samples at once.
  const int64_t want = stop + 50'000'000 + random63() % 100'000'000;
  int64_t expected = next;
  if (!atomicNextSample_.compare_exchange_strong(expected, want, std::memory_order_relaxed)) {
    return;  // another finishing task took this sample
  }
  // Taken before the trace becomes visible in the ring, where another thread could evict it and
  // drop the reference.
  t->ref();
  trace* evicted = nullptr;
  {
    std::unique_lock l(mu_);
    // When the ring is full, this position wraps to start_, the oldest entry. With a size of 10
    // and start_ 3, 3 + 10 - 10 is 3: that trace is evicted and start_ moves to 4.
    int slot = start_ + length_;
    if (slot >= kBucketSize) slot -= kBucketSize;
    if (length_ == kBucketSize) {
      evicted = buf_[slot];
      start_ = start_ + 1 == kBucketSize ? 0 : start_ + 1;
    } else {
      ++length_;
    }
    buf_[slot] = t;
  }
  // Outside mu_, as this may be the last reference and then recycles the record.
  if (evicted != nullptr) evicted->unref();
}

// Oldest first. References are taken under the lock, so an eviction cannot recycle a trace being
// copied; the caller must unref each one.
std::vector<trace*> traceBucket::copy() const {
  std::shared_lock l(mu_);
  std::vector<trace*> out;
  out.reserve(length_);
  for (int i = 0; i < length_; ++i) {
    trace* t = buf_[(start_ + i) % kBucketSize];
    t->ref();
    out.push_back(t);
  }
  return out;
}

bool traceBucket::empty() const {
  std::shared_lock l(mu_);
  return length_ == 0;
}

family::family()
    : Latency(timeseries::NewMinuteHourSeries<histogram>(
          [] { return std::make_unique<histogram>(); })) {
  for (const cond* c : conditions()) {
    Buckets.push_back(std::make_unique<traceBucket>(c));
    TracedBuckets.push_back(std::make_unique<traceBucket>(c));
  }
}

void traceSet::add(trace* t) {
  // Spreads traces over shards by id, so that threads seldom meet on one lock. remove computes the
  // same shard because the id does not change before reset.
  shard& s = shards_[t->id() % kShards];
  std::lock_guard<std::mutex> l(s.mu);
  s.m[t->id()] = t;
}

void traceSet::remove(trace* t) {
  shard& s = shards_[t->id() % kShards];
  std::lock_guard<std::mutex> l(s.mu);
  s.m.erase(t->id());
}

// Locks one shard after another, so the sum may mix slightly different moments.
int traceSet::approxLen() const {
  size_t n = 0;
  for (const shard& s : shards_) {
    std::lock_guard<std::mutex> l(s.mu);
    n += s.m.size();
  }
  return static_cast<int>(n);
}

// Every live trace is referenced first, as the oldest may be in any shard; those beyond n are let
// go again. For 25 traces and n = 20, five are released here and the caller must unref the other
// 20.
std::vector<trace*> traceSet::firstN(int n) const {
  std::vector<trace*> all;
  for (const shard& s : shards_) {
    std::lock_guard<std::mutex> l(s.mu);
    for (const auto& [id, t] : s.m) {
      t->ref();
      all.push_back(t);
    }
  }
  std::vector<std::pair<absl::Time, trace*>> keyed;
  keyed.reserve(all.size());
  for (trace* t : all) keyed.emplace_back(t->start(), t);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<trace*> out;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (static_cast<int>(i) < n) {
      out.push_back(keyed[i].second);
    } else {
      keyed[i].second->unref();
    }
  }
  return out;
}

// The usual case needs only the shared lock. When creating, the name is looked up again, since
// another thread may have been faster. Returns nullptr only if the family is missing and `create`
// is false.
family* getFamily(std::string_view name, bool create) {
  tables& t = T();
  {
    std::shared_lock l(t.familiesMu);
    auto it = t.families.find(name);
    if (it != t.families.end()) return it->second.get();
  }
  if (!create) return nullptr;
  std::unique_lock l(t.familiesMu);
  auto it = t.families.find(name);
  if (it == t.families.end())
    it = t.families.emplace(std::string(name), std::make_unique<family>()).first;
  return it->second.get();
}

traceBucket* lookupBucket(std::string_view fam, int b, bool traced) {
  if (b < 0 || b >= kNumTraceBuckets) return nullptr;
  family* f = getFamily(fam, false);
  if (f == nullptr) return nullptr;
  return traced ? f->TracedBuckets[b].get() : f->Buckets[b].get();
}

std::vector<trace*> getActiveTraces(std::string_view fam, int n) {
  traceSet* s = findSet(fam);
  if (s == nullptr) return {};
  // A negative n asks for all traces but is capped at 10,000, and 0 means the default of 20.
  if (n < 0) n = 10'000;
  if (n == 0) n = 20;
  return s->firstN(n);
}

traceSet* activeSet(std::string_view fam) { return findSet(fam); }

trace* lookupSpan(uint64_t span_id) {
  tables& t = T();
  std::lock_guard<std::mutex> l(t.spanMu);
  auto it = t.spans.find(span_id);
  if (it == t.spans.end()) return nullptr;
  // Taken under the index's lock, which a recycling unref checks: the
  // trace is revived even when its count has just reached zero.
  it->second->ref();
  return it->second;
}

// Sorted by name, as the map is ordered.
std::vector<std::string> familyNames() {
  tables& t = T();
  std::shared_lock l(t.familiesMu);
  std::vector<std::string> out;
  for (const auto& [name, f] : t.families) out.push_back(name);
  return out;
}

}  // namespace internal

// The caller owns the trace until it calls Finish, once, and must not use it afterwards, since the
// record may then serve another request.
Trace* New(std::string_view family, std::string_view method) {
  return internal::newTrace(family, method);
}

bool InCluster() { return internal::inCluster; }

void internal::initStore() {
  internal::debugFlag = flag::Bool("requestz_debug_use_after_finish", false,
                                   "FOR DEBUGGING ONLY. This will slow down the server.");
  const char* h = std::getenv("HIVANE_TASK_HANDLE");
  // An unset and an empty variable both mean that this is no cluster task. InCluster() answers
  // false until this has run.
  internal::inCluster = h != nullptr && *h != '\0';
  internal::recycler().start();
}

}  // namespace zb::requestz
