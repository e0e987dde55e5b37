/*
 * Keeps one process-wide, mutex-guarded list of layer-local tag keys, plus an optional provider
 * whose list replaces it on reads. Registration appends to the list, and a read returns either the
 * provider's result or a copy of the stored keys.
 */
#include "veltrum/layerlocal/layerlocal.h"

#include <mutex>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "platform/init.h"

namespace zb::layerlocal {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::string> keys;
  Provider provider;
};

Registry& TheRegistry() {
  // Built on first call and never deleted, so code running during static initialisation or
  // destruction can still use it.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

namespace internal {
// Made at start-up for programs that look layer-local keys up by name;
// nothing here fills it.
absl::flat_hash_set<std::string>* keySet = nullptr;
}  // namespace internal

void RegisterTags(const std::vector<std::string>& keys) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  r.keys.insert(r.keys.end(), keys.begin(), keys.end());
}

void SetProvider(Provider provider) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  r.provider = std::move(provider);
}

std::vector<std::string> RegisteredTags() {
  Registry& r = TheRegistry();
  Provider p;
  {
    std::lock_guard<std::mutex> l(r.mu);
    if (!r.provider) return r.keys;
    p = r.provider;
  }
  // Called after the lock is released, so a provider that calls RegisterTags does not deadlock on
  // the mutex.
  return p();
}

void Init() {
  ZB_INIT_ONCE({ internal::keySet = new absl::flat_hash_set<std::string>(); });
}

}  // namespace zb::layerlocal
