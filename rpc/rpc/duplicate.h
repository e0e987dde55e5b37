// The process-wide cache through which a request sent again with duplicate
// suppression reuses the first execution's result instead of running its
// handler twice.
//
// Entries are keyed by who asked (the peer), what (the full method) and the
// request id: ids are chosen by clients, so an id alone would let one peer
// receive another's result. A pending entry stands for an execution still
// running; repeats wait on it. A finished, reusable entry joins a FIFO list
// whose payload bytes (plus 80 per entry) are bounded by 1 MiB; the oldest
// entries leave first.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/status/status.h"
#include "platform/chan.h"
#include "rpc/rpctypes/rpctypes.h"

namespace zb::rpc {

// The bookkeeping cost charged per finished entry on top of its payload.
inline constexpr int64_t kDupEntryOverhead = 80;
inline constexpr int64_t kDupCacheMaxSize = 1 << 20;

struct dupKey {
  std::string peer;    // dupPeer of the connection
  std::string method;  // the request's full method
  uint64_t id = 0;
  auto operator<=>(const dupKey&) const = default;
};

// Who a request came from, for duplicate keys: the authenticated remote user
// when the connection has one, else the remote IP without the port (the host
// text when the address has no IP).
std::string dupPeer(const rpctypes::Peer& peer, const std::optional<rpctypes::NetAddr>& remote);

struct dupEntry {
  dupKey key;
  std::shared_ptr<dupEntry> newer;        // next in the finished list
  std::shared_ptr<platform::Event> wait;  // notified when the first execution ends
  int64_t size = 0;                       // payload length + 80 once finished
  status::StatusPtr Error;                // the first execution's final status
  int32_t AppCode = 0;
  std::string Pay;  // the first execution's response payload
  bool Done = false;
  bool canReuse = false;
};
using dupEntryRef = std::shared_ptr<dupEntry>;

class dupCache {
 public:
  explicit dupCache(int64_t maxSize = kDupCacheMaxSize) : maxSize_(maxSize) {}
  dupCache(const dupCache&) = delete;
  dupCache& operator=(const dupCache&) = delete;

  // What a dispatcher does with a request that asks for duplicate
  // suppression.
  enum class startAction {
    run,     // a new pending entry: run the handler, pass the entry to sendResponse
    replay,  // a finished entry: answer with its Error and Pay
    wait,    // an execution is running: wait on the entry's `wait`, then start again
  };
  struct started {
    startAction action;
    dupEntryRef entry;
    // For wait: the event to wait on, taken under the cache's lock (the
    // entry drops its own when it finishes).
    std::shared_ptr<platform::Event> wait;
  };
  // A replayed entry's Error and Pay never change once it is finished.
  started start(const dupKey& key);

  // Finishes a pending entry: a reusable status keeps its result for
  // replays and may evict the oldest entries; any other status forgets the
  // entry so that waiters run the request themselves.
  void finish(const dupEntryRef& e, const status::StatusPtr& st, std::string pay);

  // For tests and status pages.
  int64_t size() const;
  size_t entries() const;
  bool holds(const dupKey& key) const;

 private:
  mutable std::mutex mu_;
  int64_t size_ = 0;
  const int64_t maxSize_;
  std::map<dupKey, dupEntryRef> byId_;
  dupEntryRef oldest_;
  dupEntryRef newest_;
};

// The process's cache, made at start-up.
dupCache& DupCache();

// A result that may be replayed: success, or an application error.
bool reusable(const status::StatusPtr& st);
// finish on the process's cache.
void dupFinishRequest(const dupEntryRef& e, const status::StatusPtr& st, std::string pay);

namespace internal {
void MakeDupCache();
}  // namespace internal

}  // namespace zb::rpc
