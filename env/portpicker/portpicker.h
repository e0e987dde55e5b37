// The process-wide picker of unused network ports and the error it gives when
// no port is left, both made at start-up. Taking and recycling ports is not
// part of this system.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "base/rate/rate.h"
#include "platform/error.h"

namespace zb::portpicker {

// One port handed out.
struct lease {
  int port = 0;
};

// Lockable itself (lock/unlock), as its users hold it while they pick.
class picker {
 public:
  explicit picker(uint64_t seed);
  picker(const picker&) = delete;
  picker& operator=(const picker&) = delete;

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

  // With the picker locked:
  std::map<int, bool> m;       // ports in use
  std::deque<lease> q;         // leases
  std::mt19937_64 rng;         // seeded at creation
  rate::Sometimes recycleLog;  // paces log lines about recycled ports

 private:
  std::mutex mu_;
};

// The process-wide picker; null before Init.
picker* Process();

// "portpicker: no unused port"; the same error value on every call after
// Init, nil before.
const platform::Error& ErrNoUnusedPort();

void Init();

namespace internal {
// The seed newPicker uses: nanoseconds since the Unix epoch plus the pid.
uint64_t Seed(int64_t unix_nanos, int pid);
}  // namespace internal

}  // namespace zb::portpicker
