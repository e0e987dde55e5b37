// The package's own pieces shared by the manager, the pages and their tests.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/safehtml.h"

namespace zb::rpcstats::internal {

// The instant the package started: the base of uptimes and of the request
// times of server channels.
absl::Time startTime();
void SetStartTimeForTest(absl::Time t);
// The clock of channel records and channel pages (the wall clock unless a
// test replaces it; null restores it).
const timeseries::Clock& recordClock();
void SetRecordClockForTest(const timeseries::Clock* clock);

// What RecordFeatureUsage gathered for a service (0 when nothing).
PlinketFeature FeatureUsage(std::string_view service);
// Feature bit -> name.
const std::map<PlinketFeature, std::string>& featureNames();

// Template functions.
std::string countFormatter(int64_t n);
std::string msFormatter(Duration d);
std::string rateFormatter(double r);
std::string relativeTime(uint32_t ms_ago);

// A host:port (or host) that a link may point at, lower-cased; "" when the
// text is not one (a socket path, a name with markup, ...).
std::string NormalizedHost(std::string_view addr);

struct statSnapshot {
  std::string Service, Method;
  bool Received = false;
  int64_t CountMinute = 0, CountHour = 0, CountTotal = 0;
  Duration AvgLatencyMinute{0}, AvgLatencyHour{0}, AvgLatencyTotal{0};
  Duration MaxLatencyMinute{0}, MaxLatencyHour{0}, MaxLatencyTotal{0};
  double RpcRateMinute = 0, RpcRateHour = 0, RpcRateTotal = 0;
  double InputRateMinute = 0, InputRateHour = 0, InputRateTotal = 0;
  double OutputRateMinute = 0, OutputRateHour = 0, OutputRateTotal = 0;
  int64_t RpcErrorsMinute = 0, RpcErrorsHour = 0, RpcErrorsTotal = 0;
  int64_t AppErrorsMinute = 0, AppErrorsHour = 0, AppErrorsTotal = 0;

  // The request-trace page of the row's family, first latency bucket.
  std::string RequestzLink() const;
};

class aggregationHierarchy {
 public:
  virtual ~aggregationHierarchy() = default;
  virtual bool IsInterestingKey(const Key& k) const = 0;
  virtual void SetKey(statSnapshot& row, const Key& k) const;
};

class byServiceByCommand : public aggregationHierarchy {
 public:
  bool IsInterestingKey(const Key& k) const override;
};

class byPeer : public aggregationHierarchy {
 public:
  explicit byPeer(std::string addr) : addr(std::move(addr)) {}
  bool IsInterestingKey(const Key& k) const override;
  std::string addr;
};

// One row from a key's snapshot; `uptime` in seconds.
statSnapshot newStatSnapshot(const rpcStatsSnapshot& s, const aggregationHierarchy& view,
                             const Key& key, double uptime);

struct statGroup {
  std::string Direction;
  std::vector<statSnapshot> Snapshots;
};
struct statsPage {
  platform::SafeHtml StatusTable;
  std::vector<statGroup> StatGroups;
};
struct headerTemplateData {
  std::string Title;
  bool EnableInstrumentation = false;
};

struct clientConnStatusSnapshot {
  connID ID = 0;
  std::string HNS, Laddr, Raddr;
  int64_t ActiveCount = 0;
  std::string State, SockState;
};
struct clientConnStatusSnapshots {
  std::vector<clientConnStatusSnapshot> Snaps;
  bool ExactlyOne = false;
  bool SortByHNS = false, SortByState = false, SortByActiveCount = false, SortBySockState = false,
       SortByLaddr = false, SortByRaddr = false, SortDescending = false;
};

struct requestStatsSnapshot {
  uint64_t Count = 0, NumBytes = 0, Last = 0;
};
struct serverConnStatusSnapshot {
  connID ID = 0;
  std::string HNS, Laddr, Raddr, QOS;
  int64_t ActiveCount = 0;
  absl::Time CreationTime;
  requestStatsSnapshot RequestStats[kNumRequestTypes];
};
struct serverConnStatusSnapshots {
  std::vector<serverConnStatusSnapshot> Snaps;
  bool ExactlyOne = false;
};

struct mixedConnStatusSnapshot {
  connID ID = 0;
  std::string HNS, Laddr, Raddr;
  int64_t ActiveCount = 0;
  std::string State, SockState, QOS;
  absl::Time CreationTime;
  requestStatsSnapshot RequestStats[kNumRequestTypes];
  std::optional<rpcstats::TCPInfo> TCPInfo;
};

// The six page templates, prepared at start-up.
const platform::HtmlTemplate& Templates();

// Test access to the manager's private state.
struct ManagerPeer {
  static int64_t LiveBuckets(Manager& m) { return m.atomicBucketCount_.load(); }
  static rpcStatsSnapshot Snapshot(Manager& m, const Key& k) { return m.snapshot(k); }
  static bool HasSeries(Manager& m, const Key& k) {
    std::unique_lock l(m.mu_);
    auto it = m.stats_.find(k);
    return it != m.stats_.end() && it->second->series != nullptr;
  }
  // Count, bytes and last-request second of one request type.
  static std::array<uint64_t, 3> Requests(ServerConnStatus& s, int type) {
    const requestStats& r = s.stats_[type];
    return {r.atomicCount.load(), r.atomicNumBytes.load(), r.atomicLast.load()};
  }
  static rpcStatsInternal* Node(Manager& m, const Key& k) {
    std::unique_lock l(m.mu_);
    return m.getStats(k);
  }
};

}  // namespace zb::rpcstats::internal
