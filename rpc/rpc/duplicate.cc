/*
 * Decides whether a request runs, waits or gets a stored answer. start() looks the key up under
 * the lock and adds a pending entry if there is none; whoever is told to run must later pass that
 * entry to finish(), or repeats wait forever. finish() either stores the result and trims the list
 * from its oldest end or forgets the entry, then wakes the waiters, who call start() again.
 */
#include "rpc/rpc/duplicate.h"

#include "base/rpcstatus/rpcstatus.h"
#include "env/ipaddress/ipaddress.h"

namespace zb::rpc {

namespace {
// Set by MakeDupCache, which must run before DupCache() dereferences it.
dupCache* g_dupCache = nullptr;
}  // namespace

std::string dupPeer(const rpctypes::Peer& peer, const std::optional<rpctypes::NetAddr>& remote) {
  // The prefixes keep a user name from ever reading as an address.
  if (!peer.User.empty()) return "user:" + peer.User;
  if (!remote) return "addr:";
  if (!remote->ip.empty()) return "ip:" + ipaddress::String(remote->ip);
  return "host:" + remote->host;
}

dupCache::started dupCache::start(const dupKey& key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = byId_.find(key);
  if (it != byId_.end()) {
    const dupEntryRef& e = it->second;
    if (e->Done) return {startAction::replay, e, nullptr};
    // The event is copied out while the lock is held, because finish() clears the entry's own
    // pointer.
    return {startAction::wait, e, e->wait};
  }
  auto e = std::make_shared<dupEntry>();
  e->key = key;
  e->wait = std::make_shared<platform::Event>();
  byId_.emplace(key, e);
  return {startAction::run, e, nullptr};
}

void dupCache::finish(const dupEntryRef& e, const status::StatusPtr& st, std::string pay) {
  if (!e) return;
  std::shared_ptr<platform::Event> wait;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A second finish of a stored entry must not link it or count its size twice.
    if (e->Done) return;
    wait = std::move(e->wait);
    e->wait.reset();
    if (!reusable(st)) {
      auto it = byId_.find(e->key);
      // The identity check spares a newer pending entry that has since taken the same key.
      if (it != byId_.end() && it->second == e) byId_.erase(it);
    } else {
      e->Done = true;
      e->canReuse = true;
      e->Error = st;
      e->Pay = std::move(pay);
      e->size = static_cast<int64_t>(e->Pay.size()) + kDupEntryOverhead;
      if (newest_) {
        newest_->newer = e;
      } else {
        oldest_ = e;
      }
      newest_ = e;
      size_ += e->size;
      // An entry larger than the whole bound evicts all the others and then itself, leaving the
      // list empty.
      while (size_ > maxSize_ && oldest_) {
        dupEntryRef old = oldest_;
        oldest_ = old->newer;
        old->newer.reset();
        if (!oldest_) newest_.reset();
        size_ -= old->size;
        auto it = byId_.find(old->key);
        if (it != byId_.end() && it->second == old) byId_.erase(it);
      }
    }
  }
  // Notified after the lock is released, since woken waiters take it again in start().
  if (wait) wait->Notify();
}

int64_t dupCache::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return size_;
}

size_t dupCache::entries() const {
  std::lock_guard<std::mutex> l(mu_);
  return byId_.size();
}

bool dupCache::holds(const dupKey& key) const {
  std::lock_guard<std::mutex> l(mu_);
  return byId_.count(key) != 0;
}

dupCache& DupCache() { return *g_dupCache; }

bool reusable(const status::StatusPtr& st) {
  if (!st || st->code == 0) return true;
  const std::string space = status::SpaceName(st.get());
  return space == rpcstatus::APPSpace()->Name() || space == rpcstatus::ZeroAPPSpace()->Name();
}

void dupFinishRequest(const dupEntryRef& e, const status::StatusPtr& st, std::string pay) {
  DupCache().finish(e, st, std::move(pay));
}

namespace internal {
void MakeDupCache() {
  // Repeated calls keep the existing cache and its entries.
  if (!g_dupCache) g_dupCache = new dupCache(kDupCacheMaxSize);
}
}  // namespace internal

}  // namespace zb::rpc
