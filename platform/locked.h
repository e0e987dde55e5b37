// A value that several threads read and replace whole: reads copy it out
// under a lock, so a reader never sees a half-written text or list.
#pragma once

#include <mutex>
#include <utility>

namespace zb::platform {

template <class T>
class Locked {
 public:
  explicit Locked(T v = T()) : v_(std::move(v)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T load() const {
    std::lock_guard<std::mutex> l(mu_);
    return v_;
  }
  void store(T v) {
    std::lock_guard<std::mutex> l(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T v_;
};

}  // namespace zb::platform
