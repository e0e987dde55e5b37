// A least-recently-used cache limited by its number of entries and by the
// total cost of its entries, with a callback for every entry that leaves it
// or whose value is replaced.
//
//   lru::Cache<std::string, Attr> c;
//   c.MaxEntries = 128;
//   c.OnEvicted = [&](const std::string& k, const Attr&) { ++dropped; };
//   c.Add("http.method", attr);
//
// Not synchronised: a cache belongs to one thread at a time, or its owner
// guards it. The callback may change the cache; insertion copes with that.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/exit.h"

namespace zb::lru {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class Cache {
 public:
  // Largest number of entries; 0 or less means no limit.
  int MaxEntries = 0;
  // Largest total cost; 0 or less means no limit.
  int64_t MaxCost = 0;
  // Called with the key and the value of an entry that leaves the cache, and
  // with the key and the old value when a present key gets a new value.
  std::function<void(const K&, const V&)> OnEvicted;

  void Add(const K& key, V value) { AddWithCost(key, std::move(value), 1); }

  // Adds or replaces the entry for `key`, evicting the oldest entries until
  // it fits. An entry that alone costs more than MaxCost is still admitted
  // into an otherwise empty cache. A negative cost with a cost limit set is a
  // fatal programming error.
  void AddWithCost(const K& key, V value, int64_t cost) {
    if (MaxCost != 0 && cost < 0) platform::Fatal("negative cost");
    // The limits are compared as MaxCost - cost against the total, so that no
    // sum of costs can overflow.
    for (;;) {
      auto it = cache_.find(key);
      if (it != cache_.end()) {
        ll_.splice(ll_.begin(), ll_, it->second);
        bool moved = false;
        while (MaxCost > 0 && cost_ - ll_.front().cost > MaxCost - cost && ll_.size() > 1) {
          RemoveOldest();
          // The callback may have removed or moved this very entry.
          auto again = cache_.find(key);
          if (again == cache_.end() || again->second != ll_.begin()) {
            moved = true;
            break;
          }
        }
        if (moved) continue;
        Entry& e = ll_.front();
        cost_ -= e.cost;
        V old = std::exchange(e.value, std::move(value));
        e.cost = cost;
        cost_ += cost;
        if (OnEvicted) OnEvicted(key, old);
        return;
      }
      for (;;) {
        const bool fits = (MaxEntries <= 0 || ll_.size() < static_cast<size_t>(MaxEntries)) &&
                          (MaxCost <= 0 || cost_ <= MaxCost - cost || cost_ <= 0);
        if (fits || ll_.empty()) {
          ll_.push_front(Entry{key, std::move(value), cost});
          cache_.emplace(key, ll_.begin());
          cost_ += cost;
          return;
        }
        RemoveOldest();
        // A callback that added this key turns the insert into a replace.
        if (OnEvicted && cache_.find(key) != cache_.end()) break;
      }
    }
  }

  // The value for `key`, which becomes the most recently used entry.
  std::optional<V> Get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    ll_.splice(ll_.begin(), ll_, it->second);
    return it->second->value;
  }

  void Remove(const K& key) {
    auto it = cache_.find(key);
    if (it != cache_.end()) RemoveElement(it->second);
  }

  void RemoveOldest() {
    if (!ll_.empty()) RemoveElement(std::prev(ll_.end()));
  }

  // The least recently used entry, without touching it.
  std::optional<std::pair<K, V>> GetOldest() const {
    if (ll_.empty()) return std::nullopt;
    const Entry& e = ll_.back();
    return std::make_pair(e.key, e.value);
  }

  int Len() const { return static_cast<int>(ll_.size()); }
  int64_t Cost() const { return cost_; }

 private:
  struct Entry {
    K key;
    V value;
    int64_t cost;
  };
  using List = std::list<Entry>;

  // Unlinks first and calls the callback last, so that the callback sees a
  // consistent cache and may change it. The entry stays alive in `gone`
  // while the callback runs.
  void RemoveElement(typename List::iterator el) {
    List gone;
    gone.splice(gone.begin(), ll_, el);
    cache_.erase(gone.front().key);
    cost_ -= gone.front().cost;
    if (OnEvicted) OnEvicted(gone.front().key, gone.front().value);
  }

  List ll_;  // most recently used first
  std::unordered_map<K, typename List::iterator, Hash, Eq> cache_;
  int64_t cost_ = 0;
};

void Init();

}  // namespace zb::lru
