/*
 * Files finished calls in a lattice of keys and keeps the status records of open channels.
 * Manager::Add generalises the key, getStats finds or builds its node and ancestors, and
 * recordAtTime writes to that one node; sums for wider keys are computed on reading, by walking
 * the descendants. Buckets report to the manager when they gain or lose data, and Add drops the
 * least used series once that count reaches the cap. The manager's mutex guards the lattice and
 * the channel maps, while each channel record has its own. Init has to run before DefaultManager
 * returns anything but null.
 */
#include "observe/rpcstats/rpcstats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <shared_mutex>
#include <utility>

#include "base/log/log.h"
#include "env/envaddr/envaddr.h"
#include "observe/rpcstats/rpcstats_internal.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/strconv.h"

namespace zb::rpcstats {
namespace internal {
namespace {

// A product truncated toward zero; what does not fit saturates rather than
// being undefined.
int64_t Scale(int64_t v, double ratio) {
  // For example 7 * 0.5 = 3.5 gives 3, and -7 * 0.5 gives -3.
  return platform::TruncateInt64(static_cast<double>(v) * ratio);
}

Duration Scale(Duration d, double ratio) { return Duration(Scale(d.count(), ratio)); }

// Unix nanoseconds, set by Init; until then startTime() is the epoch. It is a lone number that
// publishes no other data, so relaxed order is enough.
std::atomic<int64_t> start_nanos{0};
// Null selects the default clock. The release store and acquire load make a test clock's contents
// visible to a thread that sees its pointer; the clock is not owned and must outlive its use here.
std::atomic<const timeseries::Clock*> record_clock{nullptr};

platform::RWMutex& FeatureMu() {
  // Allocated once and not destroyed, so threads still running at exit can use it; the map below
  // is kept the same way.
  static platform::RWMutex* mu = new platform::RWMutex;
  return *mu;
}
// Callers hold FeatureMu. The transparent std::less<> lets find take a string_view without
// building a string.
std::map<std::string, PlinketFeature, std::less<>>& FeatureMap() {
  static auto* m = new std::map<std::string, PlinketFeature, std::less<>>;
  return *m;
}

}  // namespace

absl::Time startTime() { return absl::FromUnixNanos(start_nanos.load(std::memory_order_relaxed)); }
void SetStartTimeForTest(absl::Time t) {
  start_nanos.store(absl::ToUnixNanos(t), std::memory_order_relaxed);
}
const timeseries::Clock& recordClock() {
  const timeseries::Clock* c = record_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : timeseries::DefaultClock();
}
void SetRecordClockForTest(const timeseries::Clock* clock) {
  record_clock.store(clock, std::memory_order_release);
}

PlinketFeature FeatureUsage(std::string_view service) {
  std::shared_lock l(FeatureMu());
  auto it = FeatureMap().find(service);
  // An unknown service reads as 0, just like one recorded with no bits.
  return it == FeatureMap().end() ? 0 : it->second;
}

const std::map<PlinketFeature, std::string>& featureNames() {
  // Keyed by bit, not by name: seven of the names stand under two different bits, so a name does
  // not lead back to a single bit.
  static const auto* names = new std::map<PlinketFeature, std::string>{
      {0x1, "BIDI_ABORT_WITH_CANCEL_CODE"},
      {0x2, "BIDI_ABORT_WITH_NON_CANCEL_CODE"},
      {0x4, "BIDI_OUTBOUND_FLOW_CONTROL_MSG_BASED"},
      {0x8, "BIDI_OUTBOUND_FLOW_CONTROL_BYTE_BASED"},
      {0x40, "STATS_SUFFIX"},
      {0x100, "SERVICE_RENAMING"},
      {0x1000, "DELEGATION_USED"},
      {0x100000, "SCHEDULING_HASH"},
      {0x800000, "BIDI_ABORT_WITH_CANCEL_CODE"},
      {0x1000000, "BIDI_ABORT_WITH_NON_CANCEL_CODE"},
      {0x2000000, "BIDI_OUTBOUND_FLOW_CONTROL_MSG_BASED"},
      {0x4000000, "BIDI_OUTBOUND_FLOW_CONTROL_BYTE_BASED"},
      {0x20000000, "SERVICE_RENAMING"},
      {0x1000000000, "DELEGATION_USED"},
      {0x8000000000, "SCHEDULING_HASH"},
  };
  return *names;
}

std::string ConnIDText(connID id) { return platform::Sprintf("0x%x", static_cast<uint64_t>(id)); }

// --- bucket ---

void bucket::initBucket() {
  // live_ and stat_ change together, and this early return makes a bucket count once however often
  // it is written. The counter is null for a bucket that is not part of a series.
  if (live_) return;
  if (counter_ != nullptr) counter_->incrementBucketCount();
  stat_ = std::make_unique<Stat>(Stat::Empty());
  live_ = true;
}

void bucket::Add(const Stat& s) {
  initBucket();
  stat_->Add(s);
}

void bucket::Add(const bucket& other) {
  // Adding an empty bucket must not make this one live, or merging idle periods would use up the
  // cap.
  if (other.stat_ == nullptr) return;
  initBucket();
  stat_->Add(*other.stat_);
}

void bucket::CopyFrom(const Stat& s) {
  initBucket();
  stat_->CopyFrom(s);
}

void bucket::CopyFrom(const bucket& other) {
  // Copying an empty bucket empties this one, which also gives its place in the count back.
  if (other.stat_ == nullptr) {
    Clear();
    return;
  }
  initBucket();
  stat_->CopyFrom(*other.stat_);
}

void bucket::Clear() {
  // Clearing twice lowers the count once. No destructor does this, so code that discards a counted
  // bucket has to clear it first.
  if (!live_) return;
  if (counter_ != nullptr) counter_->decrementBucketCount();
  stat_.reset();
  live_ = false;
}

void bucket::Multiply(double ratio) {
  if (stat_ != nullptr) stat_->Multiply(ratio);
}

static_assert(timeseries::Observable<bucket>);

// --- lattice nodes ---

namespace {

// The node and its descendants, each once: the lattice shares descendants.
std::vector<const rpcStatsInternal*> Collect(const rpcStatsInternal* root) {
  std::vector<const rpcStatsInternal*> out;
  absl::flat_hash_set<const rpcStatsInternal*> seen;
  std::vector<const rpcStatsInternal*> todo{root};
  while (!todo.empty()) {
    const rpcStatsInternal* n = todo.back();
    todo.pop_back();
    // A node is pushed once per parent but kept at its first pop. S$Svc$*$M$* lies under both
    // S$Svc$*$*$* and S$*$*$M$*, so without this test a sum from S$*$*$*$* would count its calls
    // twice.
    if (!seen.insert(n).second) continue;
    out.push_back(n);
    for (const rpcStatsInternal* c : n->children) todo.push_back(c);
  }
  return out;
}

// Level 0 minute, 1 hour, 2 total. Reading a series advances it, so the
// caller holds the manager's lock exclusively.
Stat get(const rpcStatsInternal* node, int level) {
  Stat sum = Stat::Empty();
  for (const rpcStatsInternal* n : Collect(node)) {
    if (level == 2) {
      if (n->total != nullptr) sum.Add(*n->total);
      continue;
    }
    // A node that has no series adds nothing to the minute and hour sums.
    if (n->series == nullptr) continue;
    std::unique_ptr<bucket> b = n->series->Latest(level, 60);
    if (b->stat() != nullptr) sum.Add(*b->stat());
    // The temporary bucket carries the manager's counter, and freeing it alone would leave the
    // count too high.
    b->Clear();
  }
  return sum;
}

}  // namespace

Stat rpcStatsInternal::Minute() const { return get(this, 0); }
Stat rpcStatsInternal::Hour() const { return get(this, 1); }
Stat rpcStatsInternal::Total() const { return get(this, 2); }

int64_t rpcStatsInternal::Errors() const {
  int64_t errors = 0;
  for (const rpcStatsInternal* n : Collect(this)) {
    if (n->total == nullptr) continue;
    const Stat& t = *n->total;
    if (!t.IsAggregate()) {
      if (t.Status >= 2 && t.Status <= 8) ++errors;
      continue;
    }
    // Slots 0 and 1 are not errors and slot 9 repeats all calls. Counts of 5,1,2,0,0,0,0,0,1,9
    // give 2 + 1 = 3.
    for (size_t s = 2; s <= 8; ++s) errors += t.Counts[s];
  }
  return errors;
}

std::string rpcStatsInternal::String() const {
  std::vector<std::string> kids;
  // Plain recursion without a seen set: a shared descendant is printed under each of its parents,
  // unlike in the sums.
  for (const rpcStatsInternal* c : children) kids.push_back(c->String());
  std::string series_text = series == nullptr ? "<nil>" : "series";
  std::string total_text = total == nullptr ? "<nil>" : total->String();
  return platform::Sprintf("%v-%v-%v", kids, series_text, total_text);
}

}  // namespace internal

// --- Stat ---

Stat Stat::Empty() {
  Stat s;
  // Starting high lets std::min take the first call's value; a start of 0 would hold the minimum
  // at 0. The ten zero slots are what marks the Stat as an aggregate.
  s.MinElapsed = kEmptyMinElapsed;
  s.Counts.assign(kNumCounts, 0);
  return s;
}

namespace {
// Single calls with a status outside 0..8 are outside what callers send;
// they still count among all calls, but touch no slot that is not there.
void CountStatus(std::vector<int64_t>& counts, Legacy status, int64_t n) {
  // The sign is tested before the cast, which would turn a negative status into a huge index.
  // Status 2 raises slots 2 and 9; status 12 raises slot 9 alone.
  if (status >= 0 && static_cast<size_t>(status) < kAllCalls) counts[status] += n;
  counts[kAllCalls] += n;
}
void MakeAggregate(Stat& s) {
  // A single call is counted under its own status before it becomes an aggregate, or it would
  // vanish from the counts: Status 2 becomes a 1 in slots 2 and 9.
  if (s.IsAggregate()) return;
  s.Counts.assign(kNumCounts, 0);
  CountStatus(s.Counts, s.Status, 1);
}
}  // namespace

void Stat::Add(const Stat& o) {
  MakeAggregate(*this);
  Elapsed += o.Elapsed;
  ServerElapsed += o.ServerElapsed;
  RequestBytes += o.RequestBytes;
  ResponseBytes += o.ResponseBytes;
  // The extremes come from the other Stat's MinElapsed and MaxElapsed, not its Elapsed, so a
  // single call has to carry its duration in those fields as well.
  MinElapsed = std::min(MinElapsed, o.MinElapsed);
  MaxElapsed = std::max(MaxElapsed, o.MaxElapsed);
  if (o.IsAggregate()) {
    for (size_t i = 0; i < kNumCounts && i < o.Counts.size(); ++i) Counts[i] += o.Counts[i];
  } else {
    CountStatus(Counts, o.Status, 1);
  }
}

void Stat::Clear() {
  Elapsed = ServerElapsed = MaxElapsed = Duration(0);
  MinElapsed = kEmptyMinElapsed;
  RequestBytes = ResponseBytes = 0;
  // Leaves an empty aggregate even if this was a single call; Status is not touched.
  Counts.assign(kNumCounts, 0);
}

void Stat::CopyFrom(const Stat& o) {
  Elapsed = o.Elapsed;
  MinElapsed = o.MinElapsed;
  MaxElapsed = o.MaxElapsed;
  ServerElapsed = o.ServerElapsed;
  RequestBytes = o.RequestBytes;
  ResponseBytes = o.ResponseBytes;
  Counts = o.Counts;
  // Copying the empty Counts of a single call has just made this a single call too, so its Status
  // is needed; for an aggregate the old Status stays and carries no meaning.
  if (!o.IsAggregate()) Status = o.Status;
}

void Stat::Multiply(double ratio) {
  MakeAggregate(*this);
  Elapsed = internal::Scale(Elapsed, ratio);
  MinElapsed = internal::Scale(MinElapsed, ratio);
  MaxElapsed = internal::Scale(MaxElapsed, ratio);
  ServerElapsed = internal::Scale(ServerElapsed, ratio);
  RequestBytes = internal::Scale(RequestBytes, ratio);
  ResponseBytes = internal::Scale(ResponseBytes, ratio);
  // Each slot is truncated by itself, so the parts need not add up to slot 9: counts 1 and 1 with
  // a total of 2, times 0.5, become 0, 0 and 1.
  for (int64_t& c : Counts) c = internal::Scale(c, ratio);
}

std::string Stat::String() const {
  return platform::Sprintf("%d-%d-%d-%d-%d-%d-%d-%v", Status, Elapsed.count(), MinElapsed.count(),
                           MaxElapsed.count(), ServerElapsed.count(), RequestBytes, ResponseBytes,
                           Counts);
}

static_assert(timeseries::Observable<Stat>);

std::string Key::String() const {
  std::string s;
  // The 5 covers four "$" and a one-letter StatType, as in "S$Svc$*$M$*".
  s.reserve(ServiceName.size() + PeerAddress.size() + Command.size() + Role.size() + 5);
  s.append(StatType).append("$").append(ServiceName).append("$").append(PeerAddress);
  s.append("$").append(Command).append("$").append(Role);
  return s;
}

// --- channel records ---

namespace internal {

void connStatus::SetAddrs(std::string_view l, std::string_view r) {
  std::unique_lock lock(mu);
  laddr = std::string(l);
  raddr = std::string(r);
  // A name given earlier wins, and so does the first remote address once it has served as the
  // name.
  if (hns.empty()) hns = raddr;
}
void connStatus::SetActiveCounter(std::shared_ptr<ActiveCounter> counter) {
  std::unique_lock lock(mu);
  activeCounter = std::move(counter);
}
void connStatus::SetHNS(std::string_view name) {
  std::unique_lock lock(mu);
  hns = std::string(name);
}
void connStatus::SetQOS(std::string_view q) {
  std::unique_lock lock(mu);
  qos = std::string(q);
}

}  // namespace internal

// Each flag is set under its own lock hold, so a reader can see one change before the next.
void ClientConnStatus::SetReachable(bool v) {
  std::unique_lock lock(mu);
  reachable = v;
}
void ClientConnStatus::SetLameduck(bool v) {
  std::unique_lock lock(mu);
  lameduck = v;
}
void ClientConnStatus::SetDraining(bool v) {
  std::unique_lock lock(mu);
  draining = v;
}
void ClientConnStatus::SetSockConnected(bool v) {
  std::unique_lock lock(mu);
  sockConnected = v;
}

void ServerConnStatus::RecordRequest(int32_t type, uint64_t bytes) {
  // The type indexes stats_, so the range is checked first.
  if (type < 0 || type >= kNumRequestTypes) return;
  const absl::Duration up = internal::recordClock().Time() - internal::startTime();
  const int64_t secs = absl::ToInt64Seconds(up);
  internal::requestStats& s = stats_[type];
  // A clock behind the start time would give a negative number, which as unsigned would read as a
  // huge uptime; it becomes 0. With a start at 100 s and a request at 103.9 s, 3 is stored. The
  // three stores are separate atomics without the mutex, so a reader may see them partly updated.
  s.atomicLast.store(secs < 0 ? 0 : static_cast<uint64_t>(secs), std::memory_order_relaxed);
  s.atomicCount.fetch_add(1, std::memory_order_relaxed);
  s.atomicNumBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void RecordFeatureUsage(std::string_view service, PlinketFeature bits) {
  // Every call records its features; once a service has shown them all,
  // callers only read, and do not queue on the write lock.
  {
    std::shared_lock rl(internal::FeatureMu());
    auto& m = internal::FeatureMap();
    auto it = m.find(service);
    // True when the bits add nothing: with 0x5 known, 0x4 returns here, while 0x2 would make 0x7
    // and goes on to the write lock.
    if (it != m.end() && (it->second | bits) == it->second) return;
  }
  std::unique_lock l(internal::FeatureMu());
  auto& m = internal::FeatureMap();
  // The lookup is repeated because the lock was released in between and another thread may have
  // added the service.
  auto it = m.find(service);
  if (it == m.end()) it = m.emplace(std::string(service), 0).first;
  it->second |= bits;
}

// --- manager ---

Manager::Manager(Options options)
    : clock_(options.clock != nullptr ? options.clock : &timeseries::DefaultClock()),
      maxLiveBuckets_(options.max_live_buckets) {}

Manager::~Manager() = default;

absl::Time Manager::now() {
  // The lock is needed because Reset replaces clock_.
  std::shared_lock l(mu_);
  return clock_->Time();
}

internal::rpcStatsInternal* Manager::getStats(const Key& key) {
  auto it = stats_.find(key);
  if (it != stats_.end()) return it->second.get();
  auto node = std::make_unique<internal::rpcStatsInternal>();
  internal::rpcStatsInternal* n = node.get();
  // StatType is not in this list, so sent and received calls have separate roots and are not
  // summed together.
  std::string Key::*fields[] = {&Key::ServiceName, &Key::PeerAddress, &Key::Command, &Key::Role};
  for (std::string Key::*f : fields) {
    if (key.*f == "*") continue;
    Key parent = key;
    parent.*f = "*";
    // Each call turns one more field into "*", so the recursion ends at the all-"*" key of the
    // StatType. Asking for S$Svc$*$M$* also creates S$*$*$M$*, S$Svc$*$*$* and S$*$*$*$*. Links
    // are made just when a node is created, so a parent lists a child once.
    getStats(parent)->children.push_back(n);
  }
  // The recursion may have rehashed the map, so the node is inserted afresh; n stays valid because
  // nodes live on the heap.
  stats_.emplace(key, std::move(node));
  return n;
}

void Manager::recordAtTime(internal::rpcStatsInternal* node, absl::Time t, const Stat& stat) {
  // A node with children stands for their sum, so a call addressed to it is not filed.
  if (!node->children.empty()) return;
  if (node->series == nullptr) {
    // Manager inherits bucketCounter privately, so the conversion is made here, inside a member.
    // The factory keeps the raw pointer, so the series must not outlive the manager.
    bucketCounter* counter = this;
    node->series = std::make_unique<timeseries::MinuteHourSeries<internal::bucket>>(
        timeseries::NewMinuteHourSeriesWithClock<internal::bucket>(
            [counter] { return std::make_unique<internal::bucket>(counter); }, clock_));
    node->total = std::make_unique<Stat>(Stat::Empty());
    // This set holds exactly the nodes whose series is not null; dropSeries relies on that when it
    // dereferences them.
    statsWithTimeseries_.insert(node);
  }
  node->total->Add(stat);
  // The observation itself is not a bucket of the series, so it is not
  // counted.
  internal::bucket obs(nullptr);
  obs.CopyFrom(stat);
  node->series->AddWithTime(obs, t);
}

void Manager::Add(absl::Time t, Key key, const Stat& stat) {
  // Dropping the peer address and role keeps the lattice small: S$Svc$p$M$r is filed as
  // S$Svc$*$M$*, so calls to one method share a leaf whoever the peer is.
  constexpr bool keepServiceName = true, keepCommand = true, keepPeerAddress = false;
  if (!keepServiceName) key.ServiceName = "*";
  if (!keepCommand) key.Command = "*";
  if (!keepPeerAddress) key.PeerAddress = "*";
  key.Role = "*";
  std::unique_lock l(mu_);
  recordAtTime(getStats(key), t, stat);
  if (atomicBucketCount_.load(std::memory_order_relaxed) >= maxLiveBuckets_) {
    // With the default cap of 150000 the target is 112500. Dropping well below the cap keeps the
    // sort in dropSeries from running on each later call.
    dropSeries(maxLiveBuckets_ * 3 / 4);
  }
}

void Manager::dropSeries(int64_t target) {
  std::vector<std::pair<int64_t, internal::rpcStatsInternal*>> byUse;
  byUse.reserve(statsWithTimeseries_.size());
  for (internal::rpcStatsInternal* n : statsWithTimeseries_) {
    // Use is measured before anything is dropped, since the second loop erases from the set walked
    // here.
    const Stat m = n->Minute();
    int64_t sum = 0;
    // A call with a status in 0..8 counts twice, in its slot and in slot 9; the sum serves just to
    // order the series.
    for (int64_t c : m.Counts) sum += c;
    byUse.emplace_back(sum, n);
  }
  std::sort(byUse.begin(), byUse.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [use, n] : byUse) {
    if (atomicBucketCount_.load(std::memory_order_relaxed) < target) break;
    statsWithTimeseries_.erase(n);
    // Clear has to precede reset: freeing a bucket does not lower the count, and the test that
    // ends this loop reads that count.
    n->series->Clear();
    n->series.reset();
  }
}

internal::rpcStatsSnapshot Manager::snapshotLocked(const Key& key) {
  // Looking up a key that is not there creates its node and ancestors, which is one reason the
  // lock must be exclusive. The three sums are taken under one hold, so no call lands between
  // them.
  internal::rpcStatsInternal* n = getStats(key);
  return internal::rpcStatsSnapshot{n->Minute(), n->Hour(), n->Total()};
}

internal::rpcStatsSnapshot Manager::snapshot(const Key& key) {
  std::unique_lock l(mu_);
  return snapshotLocked(key);
}

std::vector<Key> Manager::Keys() {
  std::shared_lock l(mu_);
  std::vector<Key> keys;
  keys.reserve(stats_.size());
  // The "*" keys that getStats created are listed along with the recorded ones.
  for (const auto& [k, n] : stats_) keys.push_back(k);
  return keys;
}

void Manager::Reset() {
  std::unique_lock l(mu_);
  // The set holds raw pointers to nodes owned by stats_, so this must come before stats_ is
  // emptied. Channel records that callers still hold stay alive but are no longer listed.
  for (internal::rpcStatsInternal* n : statsWithTimeseries_) n->series->Clear();
  stats_ = {};
  statsWithTimeseries_ = {};
  client_ = {};
  server_ = {};
  // A clock passed in Options is given up too; series made from now on use the default one.
  clock_ = &timeseries::DefaultClock();
  // Every series went with the maps; a count left behind would make each
  // later Add believe the cap is reached.
  atomicBucketCount_.store(0, std::memory_order_relaxed);
}

std::shared_ptr<ClientConnStatus> Manager::NewClientConnStatus(std::string_view name) {
  auto rec = std::make_shared<ClientConnStatus>();
  {
    std::unique_lock rl(rec->mu);
    rec->hns = std::string(name);
  }
  std::unique_lock l(mu_);
  // The id is the record's address, and the map's reference keeps that address from being reused
  // while it is listed.
  client_[rec->ID()] = rec;
  return rec;
}

void Manager::RemoveClientConnStatus(const std::shared_ptr<ClientConnStatus>& rec) {
  if (rec == nullptr) return;
  std::unique_lock l(mu_);
  auto it = client_.find(rec->ID());
  // Removing a record twice, or after Reset, finds nothing and does nothing.
  if (it != client_.end() && it->second == rec) client_.erase(it);
}

std::shared_ptr<ServerConnStatus> Manager::NewServerConnStatus(
    std::shared_ptr<ActiveCounter> counter, std::string_view laddr, std::string_view raddr) {
  auto rec = std::make_shared<ServerConnStatus>();
  {
    std::unique_lock rl(rec->mu);
    rec->laddr = std::string(laddr);
    rec->raddr = std::string(raddr);
    rec->hns = std::string(raddr);
    rec->activeCounter = std::move(counter);
    // Taken from recordClock rather than clock_, so it shares a time base with RecordRequest.
    rec->creationTime = internal::recordClock().Time();
  }
  std::unique_lock l(mu_);
  server_[rec->ID()] = rec;
  return rec;
}

void Manager::RemoveServerConnStatus(const std::shared_ptr<ServerConnStatus>& rec) {
  if (rec == nullptr) return;
  std::unique_lock l(mu_);
  auto it = server_.find(rec->ID());
  if (it != server_.end() && it->second == rec) server_.erase(it);
}

namespace {
// A plain pointer without synchronisation of its own, so threads that read it should start after
// Init.
Manager* default_manager = nullptr;
}  // namespace

Manager* DefaultManager() { return default_manager; }

namespace internal {
void PrepareTemplates();
}  // namespace internal

void Init() {
  // The modules used here are set up first. The start time is stored before the manager is
  // created, so code that finds a manager also has a start to measure uptime from.
  ZB_INIT_ONCE({
    zb::log::Init();
    zb::timeseries::Init();
    zb::rpcstatus::Init();
    zb::envaddr::Init();
    internal::start_nanos.store(absl::ToUnixNanos(absl::Now()), std::memory_order_relaxed);
    internal::featureNames();
    default_manager = new Manager();
    internal::PrepareTemplates();
  });
}

}  // namespace zb::rpcstats
