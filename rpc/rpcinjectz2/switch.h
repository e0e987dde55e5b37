// A switch that follows its flag until start-up fixes it off.
//
// A switch starts as a view of its flag's storage, so later changes of the
// flag are seen. Detach replaces that view by a value of the switch's own
// that stays false for the life of the process: a switch that was off when
// the framework started can never be turned on by setting its flag later,
// while one that was on can still be turned off. Reads take no lock.
#pragma once

#include <atomic>

namespace zb::rpcinjectz2 {

class Switch {
 public:
  explicit Switch(const std::atomic<bool>* flag) : ref_(flag) {}
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  bool load() const { return ref_.load(std::memory_order_acquire)->load(); }
  void Detach() { ref_.store(&off_, std::memory_order_release); }
  bool Detached() const { return ref_.load(std::memory_order_acquire) == &off_; }

 private:
  const std::atomic<bool> off_{false};
  std::atomic<const std::atomic<bool>*> ref_;
};

}  // namespace zb::rpcinjectz2
