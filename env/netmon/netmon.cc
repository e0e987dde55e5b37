/*
 * Keeps a registry of entries in which removal has two stages. Add links an entry into the active
 * list, Delete moves it to the dead list with a new time, and Purge lets go of dead entries older
 * than a cutoff, so Changes can report deletions as well as additions. Init decides whether the
 * process-wide map is in use and, if so, starts a thread that purges it. A map's mutex guards its
 * lists; an entry's remote label has a lock of its own.
 */
#include "env/netmon/netmon.h"

#include "absl/strings/ascii.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/log/log.h"
#include "env/hivaneletlib/hivaneletlib.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::netmon {
namespace {

constexpr auto kPurgeEvery = std::chrono::seconds(60);
// With a round every 60 seconds, a dead entry stays listed for at least 120 seconds and usually no
// more than about 180.
constexpr auto kKeepDead = std::chrono::seconds(120);

// Written once by Init, before any other operation of the package.
std::atomic<bool> g_enabled{true};
std::atomic<bool> g_purge_started{false};

// The first non-empty source wins, and the task's HNS name is asked for only when
// HIVANE_TASK_HANDLE is set. Failing those, host h1, user ann, program srv and pid 42 give
// /hns/h1/process/ann/srv/42.
std::string ComputeLocalLabel() {
  if (std::string v = platform::Getenv("NETMON_LOCAL_LABEL"); !v.empty()) return v;
  if (!platform::Getenv("HIVANE_TASK_HANDLE").empty()) {
    if (std::string hns = hivaneletlib::TaskHNS(); !hns.empty()) return hns;
  }
  if (std::string v = platform::Getenv("OSTREL_HNS_NAME"); !v.empty()) return v;
  auto host = platform::Hostname();
  auto user = platform::CurrentUserName();
  std::string name = user.ok() ? *user : std::string();
  // Without a user name the numeric effective uid takes its place, while a failed host lookup just
  // leaves its element empty.
  if (name.empty()) name = platform::Sprintf("%d", static_cast<int64_t>(::geteuid()));
  const auto& args = platform::ProcessArgs();
  // Without any argument the program element stays empty.
  const std::string program = args.empty() ? std::string() : platform::BasePath(args[0]);
  return platform::Sprintf("/hns/%s/process/%s/%s/%d", host.ok() ? *host : std::string(), name,
                           program, platform::Getpid());
}

void PurgeLoop() {
  for (;;) {
    std::this_thread::sleep_for(kPurgeEvery);
    internal::PurgeRound(&Process(), Clock::now());
  }
}

}  // namespace

std::string String(Mode m) {
  switch (m) {
    case ModeUnknown: return "unknown";
    case ModeClient: return "client";
    case ModeServer: return "server";
  }
  // Reached by a value outside the enumerators: 7 gives "Mode(7)".
  return platform::Sprintf("Mode(%d)", static_cast<int64_t>(m));
}

void SetRemoteLabel(const EntryPtr& e, std::string label) {
  // Add returns null while the process map is disabled, so callers can pass its result on without
  // a check.
  if (!e) return;
  std::lock_guard<std::mutex> l(e->mu_);
  e->remote_label_ = std::move(label);
}

std::string RemoteLabel(const EntryPtr& e) {
  if (!e) return "";
  std::lock_guard<std::mutex> l(e->mu_);
  return e->remote_label_;
}

Map::Map(std::string label, std::function<Time()> now)
    : label_(std::move(label)), now_(std::move(now)) {}

// No lock is taken, so no other thread may be using the map by now.
Map::~Map() {
  // Entries that connections still hold outlive the map, unlinked.
  for (Entry* head : {&active_, &dead_}) {
    // A null link means that nothing was ever added and the list was never set up.
    if (head->next_ == nullptr) continue;
    Entry* e = head->next_;
    while (e != head) {
      Entry* next = e->next_;
      e->next_ = e->prev_ = nullptr;
      e->self_.reset();  // may destroy e
      e = next;
    }
  }
}

// The lists are circular with the head as a sentinel, so head->prev_ is the tail and an empty list
// needs no special case.
void Map::LinkTail(Entry* head, Entry* e) {
  e->prev_ = head->prev_;
  e->next_ = head;
  head->prev_->next_ = e;
  head->prev_ = e;
}

void Map::Unlink(Entry* e) {
  e->prev_->next_ = e->next_;
  e->next_->prev_ = e->prev_;
  e->next_ = e->prev_ = nullptr;
}

// Changes both heads, so the caller must hold the lock exclusively. The readers take a null next_
// to mean an empty map.
void Map::InitLists() {
  if (active_.next_ != nullptr) return;
  active_.next_ = active_.prev_ = &active_;
  dead_.next_ = dead_.prev_ = &dead_;
}

EntryPtr Map::Add(EntryInfo info) {
  // Only the process map obeys the switch; other maps accept entries regardless.
  if (this == &Process() && !g_enabled.load(std::memory_order_relaxed)) return nullptr;
  auto e = std::make_shared<Entry>(std::move(info), this);
  std::unique_lock<std::shared_mutex> l(mu_);
  InitLists();
  LinkTail(&active_, e.get());
  // The entry holds a reference to itself, so it stays alive while listed even if the caller drops
  // its pointer. Purge or the map's destructor must break this cycle, or the entry leaks.
  e->self_ = e;
  e->mtime_ = Now();
  return e;
}

void Map::Delete(const EntryPtr& e) {
  if (!e) return;
  if (e->m_ != this) {
    log::Errorf("netmon: delete of entry from a different map");
    return;
  }
  std::unique_lock<std::shared_mutex> l(mu_);
  // A repeated Delete must not renew the time. After a purge the entry's links are null but dead_
  // is still set, so this return also keeps Unlink from following them.
  if (e->dead_) return;
  e->dead_ = true;
  Unlink(e.get());
  LinkTail(&dead_, e.get());
  // From here on the time means the deletion, which is what Changes compares and Purge ages.
  e->mtime_ = Now();
}

std::vector<EntryPtr> Map::Active() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<EntryPtr> out;
  if (active_.next_ == nullptr) return out;
  for (Entry* e = active_.next_; e != &active_; e = e->next_) out.push_back(e->self_);
  return out;
}

std::pair<std::vector<EntryPtr>, std::vector<EntryPtr>> Map::Changes(Time since) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::pair<std::vector<EntryPtr>, std::vector<EntryPtr>> out;
  if (active_.next_ == nullptr) return out;
  for (Entry* e = active_.next_; e != &active_; e = e->next_) {
    // An entry changed exactly at `since` is left out. One both added and deleted after it appears
    // only in the second list.
    if (e->mtime_ > since) out.first.push_back(e->self_);
  }
  for (Entry* e = dead_.next_; e != &dead_; e = e->next_) {
    if (e->mtime_ > since) out.second.push_back(e->self_);
  }
  return out;
}

void Map::Purge(Time before) {
  std::vector<EntryPtr> released;  // dropped after the lock is let go
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (dead_.next_ == nullptr) return;
    Entry* e = dead_.next_;
    while (e != &dead_) {
      // Unlink clears the links, so the successor is read first.
      Entry* next = e->next_;
      if (e->mtime_ < before) {
        Unlink(e);
        released.push_back(std::move(e->self_));
      }
      e = next;
    }
  }
}

Map& Process() {
  static Map* m = new Map("process");
  return *m;
}

std::string LocalLabel() {
  // Computed on the first call; later changes to the environment have no effect.
  static const std::string* label = new std::string(internal::ComputeLowerLocalLabel());
  return *label;
}

namespace internal {

// Only the exact value "0" disables; unset, empty or "false" leave it on.
bool PortmapzEnabled(const std::optional<std::string>& value) { return !(value && *value == "0"); }
bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }
bool PurgeTaskStarted() { return g_purge_started.load(std::memory_order_relaxed); }

// At 300 seconds the cutoff is 180: an entry deleted at 179 goes, one deleted at 180 stays.
void PurgeRound(Map* m, Time now) { m->Purge(now - kKeepDead); }

std::string ComputeLowerLocalLabel() { return absl::AsciiStrToLower(ComputeLocalLabel()); }

}  // namespace internal

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    log::Init();
    hivaneletlib::Init();
    const bool on = internal::PortmapzEnabled(platform::LookupEnv("ZUNDERBY_ENABLE_PORTMAPZ"));
    g_enabled.store(on, std::memory_order_relaxed);
    if (on) {
      (void)Process();
      // The loop never returns, so the thread is detached rather than joined; the map it uses is
      // never destroyed.
      std::thread(PurgeLoop).detach();
      g_purge_started.store(true, std::memory_order_relaxed);
    }
  });
}

}  // namespace zb::netmon
