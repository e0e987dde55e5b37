// The connection monitor: a Map of live connections and of recently closed
// ones, each with its network, ports, remote address, role and the label of
// the process at the other end, and the label of this process that the RPC
// core sends to its peers.
//
//   EntryPtr e = netmon::Process().Add({"tcp", 4000, 443, ip, ModeClient});
//   SetRemoteLabel(e, peer_label);              // e may be null
//   ...
//   netmon::Process().Delete(e);                // purged about two minutes later
//
// Unless ZUNDERBY_ENABLE_PORTMAPZ is "0" at start-up, a detached task purges
// the process-wide map's closed entries; with the switch off, Add on the
// process-wide map adds nothing and gives null.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "env/ipaddress/ipaddress.h"

namespace zb::netmon {

// The role of the local side of a connection.
enum Mode : int {
  ModeUnknown = 0,
  ModeClient = 1,
  ModeServer = 2,
};

// "unknown", "client", "server"; any other value "Mode(<n>)".
std::string String(Mode m);
inline std::string ZbFormatValue(Mode m) { return String(m); }

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// What the caller knows of a connection.
struct EntryInfo {
  std::string Network;  // such as "tcp"
  int LocalPort = 0;
  int RemotePort = 0;
  ipaddress::IP RemoteIP;
  netmon::Mode Mode = ModeUnknown;
};

class Map;

// One monitored connection. The EntryInfo fields never change after Add.
// The map and the connection that added the entry share it.
class Entry : public EntryInfo {
 public:
  Entry(EntryInfo info, Map* m) : EntryInfo(std::move(info)), m_(m) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  friend class Map;
  friend void SetRemoteLabel(const std::shared_ptr<Entry>& e, std::string label);
  friend std::string RemoteLabel(const std::shared_ptr<Entry>& e);

  std::mutex mu_;             // guards remote_label_
  std::string remote_label_;  // the peer's label; empty until set

  // Under the map's lock:
  Time mtime_{};  // when added, and after Delete when deleted
  Map* m_ = nullptr;
  Entry* next_ = nullptr;
  Entry* prev_ = nullptr;
  bool dead_ = false;
  std::shared_ptr<Entry> self_;  // the map's share while linked
};

using EntryPtr = std::shared_ptr<Entry>;

// Stores the peer's label; does nothing for a null entry.
void SetRemoteLabel(const EntryPtr& e, std::string label);
// The stored label; empty for a null entry.
std::string RemoteLabel(const EntryPtr& e);

class Map {
 public:
  // `now` is the clock of the entries' time stamps; empty: the system clock.
  explicit Map(std::string label = "", std::function<Time()> now = {});
  ~Map();
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // Appends a new live entry. Null only on the process-wide map while the
  // monitor is switched off.
  EntryPtr Add(EntryInfo info);
  // Moves a live entry to the dead list. A null entry, one already dead or
  // purged, changes nothing; one from another map logs an error.
  void Delete(const EntryPtr& e);
  // The live entries, oldest first.
  std::vector<EntryPtr> Active() const;
  // The live and the not yet purged dead entries whose time stamp is
  // strictly after `since`, each oldest first.
  std::pair<std::vector<EntryPtr>, std::vector<EntryPtr>> Changes(Time since) const;
  // Unlinks every dead entry whose time stamp is strictly before `before`.
  void Purge(Time before);

  const std::string& label() const { return label_; }

 private:
  Time Now() const { return now_ ? now_() : Clock::now(); }
  // With mu_ held exclusively.
  void InitLists();
  static void LinkTail(Entry* head, Entry* e);
  static void Unlink(Entry* e);

  mutable std::shared_mutex mu_;
  std::string label_;
  std::function<Time()> now_;
  Entry active_{EntryInfo{}, nullptr};  // sentinel heads; unlinked until the first Add
  Entry dead_{EntryInfo{}, nullptr};
};

// The map the RPC core uses.
Map& Process();

// This process's label, lower case, computed on the first call: the first
// non-empty of NETMON_LOCAL_LABEL, the task's naming path (when
// HIVANE_TASK_HANDLE is set), OSTREL_HNS_NAME, and
// "/hns/<host>/process/<user>/<program>/<pid>".
std::string LocalLabel();

// Reads the switch and, unless it is off, starts the purge task.
void Init();

namespace internal {
// The switch for a value of ZUNDERBY_ENABLE_PORTMAPZ: off only for "0".
bool PortmapzEnabled(const std::optional<std::string>& value);
// The switch as read at start-up, and whether the purge task was started.
bool Enabled();
bool PurgeTaskStarted();
// One round of the purge task at time `now`.
void PurgeRound(Map* m, Time now);
// computeLowerLocalLabel, afresh on every call.
std::string ComputeLowerLocalLabel();
}  // namespace internal

}  // namespace zb::netmon
