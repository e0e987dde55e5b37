// The store's records and tables, for the request-trace page and the tests.
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "observe/requestz/histogram.h"
#include "observe/requestz/requestz.h"
#include "observe/timeseries/timeseries.h"

namespace zb::requestz::internal {

inline constexpr int kDefaultMaxEvents = 10;
inline constexpr int kNumTraceBuckets = 9;
inline constexpr int kBucketSize = 10;
inline constexpr int kShards = 17;
// The count of a record being recycled or pooled: no holder can take it
// from zero again.
inline constexpr int32_t kDead = INT32_MIN / 2;

// The counter of events dropped from the middle of a full log; it sits in
// the log in place of the first of them.
class discarded final : public EventValue {
 public:
  explicit discarded(int n) : n(n) {}
  std::string String() const override;
  int n;
};

// A recorded event; the page sees its texts (Event), never the value.
struct event {
  absl::Time When;
  absl::Duration Elapsed;
  std::shared_ptr<EventValue> What;
  bool NewDay = false;
  bool Recyclable = false;
  bool Sensitive = false;
};

class trace final : public Trace {
 public:
  std::vector<Event> Events() override;
  void Finish() override;
  void LazyLog(std::shared_ptr<EventValue> v, bool sensitive) override;
  void SetOrvelInfo(uint64_t trace_id, uint64_t span_id) override;
  void SetError() override;
  void SetLazyTitle(LazyTitle title) override;
  void SetMaxEvents(int n) override;
  void SetRecycler(Recycler r) override;

  // Reads for the page and tests, under the read lock.
  uint64_t id() const { return id_.load(std::memory_order_relaxed); }
  std::string family() const;
  std::string method() const;
  absl::Time start() const;
  absl::Duration elapsed() const;
  bool isError() const;
  uint64_t traceID() const;
  uint64_t spanID() const;
  std::optional<platform::SafeHtml> title() const;
  int32_t refs() const { return refs_.load(std::memory_order_acquire); }

  // Takes a holder's reference.
  void ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Gives a holder's reference back; the last one recycles the record.
  void unref();

 protected:
  void addLazyPrintf(std::shared_ptr<EventValue> v) override;
  void addPrintf(std::string text) override;

 private:
  friend trace* newTrace(std::string_view family, std::string_view method);
  friend class traceBucket;

  void addEvent(std::shared_ptr<EventValue> what, bool recyclable, bool sensitive);
  void reset();

  mutable absl::Mutex mu_;
  std::atomic<uint64_t> id_{0};
  std::string Family_;
  std::string Method_;
  LazyTitle LazyTitle_;
  absl::Time Start_;
  uint64_t traceID_ = 0;
  uint64_t spanID_ = 0;
  bool IsError_ = false;
  absl::Duration Elapsed_;
  std::vector<event> events_;
  int maxEvents_ = kDefaultMaxEvents;
  int lastDay_ = 0;  // day of the month of the last event
  std::atomic<int32_t> refs_{0};
  Recycler recycler_;
  std::shared_ptr<discarded> disc_;
  std::string finishStack_;
  // Whether the span index may point here; a trace it never named skips the
  // index at recycling.
  std::atomic<bool> indexed_{false};
  std::atomic<bool> finished_{false};
};

trace* newTrace(std::string_view family, std::string_view method);

class cond {
 public:
  virtual ~cond() = default;
  virtual std::string String() const = 0;
  virtual bool match(absl::Duration elapsed, bool is_error) const = 0;
};

class minCond final : public cond {
 public:
  explicit minCond(absl::Duration d) : d_(d) {}
  std::string String() const override;
  bool match(absl::Duration elapsed, bool) const override { return elapsed >= d_; }

 private:
  absl::Duration d_;
};

class errorCond final : public cond {
 public:
  std::string String() const override { return "errors"; }
  bool match(absl::Duration, bool is_error) const override { return is_error; }
};

// The nine conditions, in bucket order.
const std::array<const cond*, kNumTraceBuckets>& conditions();

class traceBucket {
 public:
  explicit traceBucket(const cond* c) : cond_(c) {}
  const cond& condition() const { return *cond_; }
  // Samples the trace and keeps it (with a reference of its own) when the
  // bucket's next sample time has come.
  // `stop` is the trace's stop time in nanoseconds since the Unix epoch.
  void add(trace* t, int64_t stop);
  // The kept traces oldest first, each with a page reference taken.
  std::vector<trace*> copy() const;
  bool empty() const;

 private:
  const cond* cond_;
  mutable absl::Mutex mu_;
  std::array<trace*, kBucketSize> buf_{};
  int start_ = 0;
  int length_ = 0;
  std::atomic<int64_t> atomicNextSample_{0};
};

struct family {
  family();
  std::vector<std::unique_ptr<traceBucket>> Buckets;
  std::vector<std::unique_ptr<traceBucket>> TracedBuckets;
  std::mutex LatencyMu;
  timeseries::MinuteHourSeries<histogram> Latency;
};

class traceSet {
 public:
  void add(trace* t);
  void remove(trace* t);
  int approxLen() const;
  // Up to n traces, oldest start first, each with a page reference taken.
  std::vector<trace*> firstN(int n) const;

 private:
  struct shard {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, trace*> m;
  };
  std::array<shard, kShards> shards_;
};

// The family of that name, made now when `create` and missing.
family* getFamily(std::string_view name, bool create);
// Bucket 0-8 of an existing family, plain or traced.
traceBucket* lookupBucket(std::string_view fam, int b, bool traced);
// Up to n live traces (n < 0: 10,000; 0: 20), each with a page reference.
std::vector<trace*> getActiveTraces(std::string_view fam, int n);
// The active set of a family, or none.
traceSet* activeSet(std::string_view fam);
// The trace the span index names for a span id, with a page reference taken
// under the index's lock; none when absent.
trace* lookupSpan(uint64_t span_id);
// The family names, sorted.
std::vector<std::string> familyNames();

// The function Start and Elapsed (and event times) are taken from.
using NowFunc = absl::Time (*)();
void setNowForTest(NowFunc now);
// Waits until the recycling worker has handed back everything queued so far.
void waitRecycledForTest();
// The number of records in the pool.
size_t poolSizeForTest();
// The store's start-up: its flag, the cluster switch, the recycling worker.
void initStore();
// Whether debug mode (use-after-finish detection) is on.
bool debugMode();

}  // namespace zb::requestz::internal
