// Process-wide statistics of internal RPC calls and the status records of
// RPC channels, and the /rpcz pages that show them.
//
//   rpcstats::Manager& m = *rpcstats::DefaultManager();
//   m.Add(start, rpcstats::Key{"S", "Svc", peer, "Method", ""}, stat);  // one finished call
//   auto rec = m.NewClientConnStatus("10.0.0.1:80");                    // one connection
//   rec->SetSockConnected(true);
//   m.RenderStatsPage(w, true);                                         // /rpcz
//
// Calls are kept in a lattice of keys: a recorded call lands on one leaf and
// every key with more fields "*" sums its sub-lattice. Each leaf keeps a
// minute-and-hour series and an all-time total; the number of live series
// buckets is capped for the whole process.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <shared_mutex>
#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/time/time.h"
#include "base/rpcstatus/rpcstatus.h"
#include "observe/timeseries/timeseries.h"
#include "platform/duration.h"
#include "platform/http.h"
#include "platform/rwmutex.h"
#include "platform/safehtml.h"

namespace zb::rpcstats {

using Duration = platform::Duration;
using Legacy = rpcstatus::Legacy;

// MinElapsed of an aggregate that holds no call: large, yet far enough from
// the 64-bit limit that sums of it cannot overflow.
inline constexpr Duration kEmptyMinElapsed{9'000'000'000'000'000'000};
// Slots of an aggregate: one per legacy status 0..8, then all calls.
inline constexpr size_t kNumCounts = 10;
inline constexpr size_t kAllCalls = 9;

// One call (empty Counts, Status set), or an aggregate of calls (10 slots).
struct Stat {
  Legacy Status = 0;
  Duration Elapsed{0};
  Duration MinElapsed{0};
  Duration MaxElapsed{0};
  Duration ServerElapsed{0};
  int64_t RequestBytes = 0;
  int64_t ResponseBytes = 0;
  std::vector<int64_t> Counts;

  // An empty aggregate.
  static Stat Empty();
  std::unique_ptr<Stat> New() const { return std::make_unique<Stat>(Empty()); }

  bool IsAggregate() const { return !Counts.empty(); }
  void Add(const Stat& other);
  void Clear();
  void CopyFrom(const Stat& other);
  void Multiply(double ratio);
  // "%d-%d-%d-%d-%d-%d-%d-%v": Status, the six sums and extremes, Counts.
  std::string String() const;
};

// "S" for calls this process sent, "R" for calls it received.
using StatType = std::string;
inline constexpr std::string_view kSent = "S";
inline constexpr std::string_view kReceived = "R";

// A point of the lattice; "*" in a field stands for every value.
struct Key {
  rpcstats::StatType StatType;
  std::string ServiceName;
  std::string PeerAddress;
  std::string Command;
  std::string Role;

  auto operator<=>(const Key&) const = default;
  bool operator==(const Key&) const = default;
  // The five fields joined by "$".
  std::string String() const;

  template <typename H>
  friend H AbslHashValue(H h, const Key& k) {
    return H::combine(std::move(h), k.StatType, k.ServiceName, k.PeerAddress, k.Command, k.Role);
  }
};

// The calls in progress on a channel.
class ActiveCounter {
 public:
  virtual ~ActiveCounter() = default;
  virtual int64_t ActiveCount() = 0;
};

// The kernel's TCP statistics of a socket.
struct TCPInfo {
  uint8_t State = 0, Ca_state = 0, Retransmits = 0, Probes = 0, Backoff = 0, Options = 0;
  uint32_t Rto = 0, Ato = 0, Snd_mss = 0, Rcv_mss = 0, Unacked = 0, Sacked = 0, Lost = 0,
           Retrans = 0, Fackets = 0;
  uint32_t Last_data_sent = 0, Last_ack_sent = 0, Last_data_recv = 0, Last_ack_recv = 0;
  uint32_t Pmtu = 0, Rcv_ssthresh = 0, Rtt = 0, Rttvar = 0, Snd_ssthresh = 0, Snd_cwnd = 0,
           Advmss = 0, Reordering = 0, Rcv_rtt = 0, Rcv_space = 0, Total_retrans = 0;
  std::string Congestion;
};

// An ActiveCounter that can also report its socket's TCP statistics.
class TCPListener {
 public:
  virtual ~TCPListener() = default;
  virtual TCPInfo Listen() = 0;
};

class Manager;

namespace internal {

// A record's identity: its own address while it is registered.
using connID = uintptr_t;
// "0x" and the id in lowercase hexadecimal.
std::string ConnIDText(connID id);

// The fields every channel record has; each setter takes the record's mutex.
class connStatus {
 public:
  virtual ~connStatus() = default;
  connID ID() const { return reinterpret_cast<connID>(this); }

  // Names an unnamed record after the remote address.
  void SetAddrs(std::string_view laddr, std::string_view raddr);
  void SetActiveCounter(std::shared_ptr<ActiveCounter> counter);
  void SetHNS(std::string_view name);
  void SetQOS(std::string_view qos);

 protected:
  friend class rpcstats::Manager;
  mutable platform::RWMutex mu;
  std::string hns ABSL_GUARDED_BY(mu);
  std::string laddr ABSL_GUARDED_BY(mu);
  std::string raddr ABSL_GUARDED_BY(mu);
  std::string qos ABSL_GUARDED_BY(mu);
  std::shared_ptr<ActiveCounter> activeCounter ABSL_GUARDED_BY(mu);
};

struct requestStats {
  std::atomic<uint64_t> atomicCount{0};
  std::atomic<uint64_t> atomicNumBytes{0};
  std::atomic<uint64_t> atomicLast{0};  // whole seconds from start-up to the last request
};

}  // namespace internal

class ClientConnStatus : public internal::connStatus {
 public:
  void SetReachable(bool v);
  void SetLameduck(bool v);
  void SetDraining(bool v);
  void SetSockConnected(bool v);

 private:
  friend class rpcstats::Manager;
  bool reachable ABSL_GUARDED_BY(mu) = false;
  bool lameduck ABSL_GUARDED_BY(mu) = false;
  bool draining ABSL_GUARDED_BY(mu) = false;
  bool sockConnected ABSL_GUARDED_BY(mu) = false;
};

namespace internal {
struct ManagerPeer;
}  // namespace internal

// Request types of the internal RPC request header.
inline constexpr int kNumRequestTypes = 5;

class ServerConnStatus : public internal::connStatus {
 public:
  // Counts one request of type 0..4; other types are ignored.
  void RecordRequest(int32_t type, uint64_t bytes);

 private:
  friend class rpcstats::Manager;
  friend struct internal::ManagerPeer;
  absl::Time creationTime ABSL_GUARDED_BY(mu);
  internal::requestStats stats_[kNumRequestTypes];
};

namespace internal {

class bucketCounter {
 public:
  virtual ~bucketCounter() = default;
  virtual int64_t bucketCount() = 0;
  virtual int64_t decrementBucketCount() = 0;
  virtual int64_t incrementBucketCount() = 0;
};

// What a series holds: a Stat once it has data. Live buckets are counted by
// the manager, so memory stays bounded however many keys are busy.
class bucket {
 public:
  explicit bucket(bucketCounter* counter) : counter_(counter) {}
  bucket(const bucket&) = delete;
  bucket& operator=(const bucket&) = delete;

  std::unique_ptr<bucket> New() const { return std::make_unique<bucket>(counter_); }
  void Add(const bucket& other);
  void Add(const Stat& s);
  void CopyFrom(const bucket& other);
  void CopyFrom(const Stat& s);
  void Clear();
  void Multiply(double ratio);

  const Stat* stat() const { return stat_.get(); }
  bool live() const { return live_; }

 private:
  friend class zb::rpcstats::Manager;
  void initBucket();

  std::unique_ptr<Stat> stat_;
  bool live_ = false;
  bucketCounter* counter_;
};

// A node of the lattice.
class rpcStatsInternal {
 public:
  // The sums over this node and its descendants, each counted once.
  Stat Minute() const;
  Stat Hour() const;
  Stat Total() const;
  // Slots 2..8 of the totals, summed the same way.
  int64_t Errors() const;
  // Children, series and total joined by "-".
  std::string String() const;

  std::vector<rpcStatsInternal*> children;
  std::unique_ptr<timeseries::MinuteHourSeries<bucket>> series;
  std::unique_ptr<Stat> total;
};

struct rpcStatsSnapshot {
  Stat minute, hour, total;
};

struct ManagerPeer;

}  // namespace internal

// Set bits of the optional protocol features a service uses.
using PlinketFeature = uint64_t;
// ORs `bits` into what `service` is known to use.
void RecordFeatureUsage(std::string_view service, PlinketFeature bits);

class Manager : private internal::bucketCounter {
 public:
  struct Options {
    const timeseries::Clock* clock = nullptr;  // the wall clock when null
    // At this many live buckets, series are dropped, least used first, until
    // fewer than three quarters of it are live.
    int64_t max_live_buckets = 150000;
  };
  Manager() : Manager(Options{}) {}
  explicit Manager(Options options);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Files one finished call, started at `t`, under `key`.
  void Add(absl::Time t, Key key, const Stat& stat);
  // Every key of the lattice, in no order.
  std::vector<Key> Keys();
  // Forgets every statistic and channel record.
  void Reset();

  std::shared_ptr<ClientConnStatus> NewClientConnStatus(std::string_view name);
  void RemoveClientConnStatus(const std::shared_ptr<ClientConnStatus>& rec);
  std::shared_ptr<ServerConnStatus> NewServerConnStatus(std::shared_ptr<ActiveCounter> counter,
                                                        std::string_view laddr,
                                                        std::string_view raddr);
  void RemoveServerConnStatus(const std::shared_ptr<ServerConnStatus>& rec);

  // /rpcz.
  void RenderStatsPage(platform::HttpResponseWriter& w, bool enable_instrumentation);
  // /rpcz/client and /rpcz/server, or one channel's detail (query "channel").
  void RenderStatusTable(platform::HttpResponseWriter& w, const platform::HttpRequest& r,
                         std::string_view kind, bool enable_instrumentation);
  // A text summary of the server channels.
  std::string ServerConnDebugInfo();

 private:
  friend struct internal::ManagerPeer;
  struct Rows;

  int64_t bucketCount() override { return atomicBucketCount_.load(std::memory_order_relaxed); }
  int64_t decrementBucketCount() override {
    return atomicBucketCount_.fetch_sub(1, std::memory_order_relaxed) - 1;
  }
  int64_t incrementBucketCount() override {
    return atomicBucketCount_.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  internal::rpcStatsInternal* getStats(const Key& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void recordAtTime(internal::rpcStatsInternal* node, absl::Time t, const Stat& stat)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void dropSeries(int64_t target) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  internal::rpcStatsSnapshot snapshot(const Key& key);
  internal::rpcStatsSnapshot snapshotLocked(const Key& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Time now();

  void renderClientList(platform::HttpResponseWriter& w, const platform::HttpRequest& r);
  void renderServerList(platform::HttpResponseWriter& w);
  void renderChannel(platform::HttpResponseWriter& w, std::string_view kind, internal::connID id,
                     bool enabled);

  platform::RWMutex mu_;
  std::atomic<int64_t> atomicBucketCount_{0};
  absl::flat_hash_map<Key, std::unique_ptr<internal::rpcStatsInternal>> stats_ ABSL_GUARDED_BY(mu_);
  const timeseries::Clock* clock_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_set<internal::rpcStatsInternal*> statsWithTimeseries_ ABSL_GUARDED_BY(mu_);
  std::map<internal::connID, std::shared_ptr<ClientConnStatus>> client_ ABSL_GUARDED_BY(mu_);
  std::map<internal::connID, std::shared_ptr<ServerConnStatus>> server_ ABSL_GUARDED_BY(mu_);
  const int64_t maxLiveBuckets_;
};

// The process-wide manager, built at start-up (null before).
Manager* DefaultManager();

// Where the /rpcz pages take the request-trace family table and the per-call
// trace's monitoring address from. This package stands below both, so the
// RPC core's start-up points the pages at them; until then the table is
// empty and there is no monitoring address.
void SetStatusTableSource(std::function<platform::SafeHtml()> source);
void SetMonitorURLSource(std::function<std::string()> source);

void Init();

}  // namespace zb::rpcstats
