// A mutex in one 32-bit word, for tables that keep a lock beside the data it
// guards in a single cache line, so that taking the lock brings the data
// along. It spins briefly, since the sections it guards are a few dozen
// instructions, then sleeps on the word. Not recursive; no fairness.
#pragma once

#include <atomic>
#include <cstdint>

namespace zb::platform {

class WordMutex {
 public:
  WordMutex() = default;
  WordMutex(const WordMutex&) = delete;
  WordMutex& operator=(const WordMutex&) = delete;

  void lock() {
    uint32_t free = kFree;
    if (state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed)) [[likely]]
      return;
    lockSlow();
  }
  bool try_lock() {
    uint32_t free = kFree;
    return state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;  // held, and somebody may sleep on it
  static constexpr int kSpins = 100;

  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  void lockSlow() {
    for (int i = 0; i < kSpins; i++) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if (s == kFree && state_.compare_exchange_weak(s, kLocked, std::memory_order_acquire,
                                                     std::memory_order_relaxed))
        return;
      Relax();
    }
    // Whoever takes the lock from here on leaves it marked contended, so the
    // unlock that follows wakes the next sleeper.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree)
      state_.wait(kContended, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace zb::platform
