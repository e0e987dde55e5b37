// A health holder: one error value (none means healthy) and the channels of
// those who watch it. Every change of the error sends true on each watcher's
// channel without ever blocking; a watcher that cannot take the value at once
// misses that notification, and reads the new state with GetHealth.
//
//   health::Health h;
//   auto ch = platform::make_chan<bool>(1);
//   auto unwatch = h.Watch(ch);
//   h.SetHealth(platform::NewError("backend down"));   // ch now holds true
//   unwatch();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/chan.h"
#include "platform/error.h"

namespace zb::health {

using WatchChan = std::shared_ptr<platform::Chan<bool>>;

// How others see a Health. (A member named like its class would be a
// constructor in C++, so the error read is GetHealth.)
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The current error value; none means healthy.
  virtual platform::Error GetHealth() const = 0;
  // Adds one watch on `ch` and gives the function that removes it.
  virtual std::function<void()> Watch(WatchChan ch) = 0;
};

// Ready to use as constructed: healthy, with no watchers.
class Health final : public Watcher {
 public:
  Health() = default;
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  platform::Error GetHealth() const override;
  // The same channel may be watched several times; each watch needs its own
  // unwatch. An unwatch of a channel without watches logs an error.
  std::function<void()> Watch(WatchChan ch) override;
  // Stores `err` and notifies every watcher, unless `err` is the error
  // already held (the same error object, or both none).
  void SetHealth(platform::Error err);
  // Whether at least one channel is watched.
  bool Active() const;

 private:
  void Unwatch(const WatchChan& ch);

  mutable std::mutex mu_;
  platform::Error err_;
  // Channel to its number of open watches; only counts of 1 or more. Created
  // by the first Watch.
  std::unique_ptr<std::map<WatchChan, int>> watching_;
};

void Init();

}  // namespace zb::health
