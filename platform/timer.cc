#include "platform/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zb::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<Clock::time_point, uint64_t>;

class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();  // never destroyed
    return *t;
  }

  uint64_t Add(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t id = ++next_id_;
    bool earliest = queue_.empty() || Key{when, id} < queue_.begin()->first;
    queue_.emplace(Key{when, id}, std::move(fn));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    } else if (earliest) {
      cv_.notify_one();
    }
    return id;
  }

  bool Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    // No need to wake the thread: it will wake for nothing at most once.
    return queue_.erase(Key{when, id}) == 1;
  }

 private:
  TimerThread() = default;

  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // A copy: Stop may erase the entry while this thread waits.
      const Clock::time_point when = it->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;  // release captures outside the lock
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> queue_;
  uint64_t next_id_ = 0;
  bool started_ = false;
};

}  // namespace

bool TimerHandle::Stop() {
  if (id_ == 0) return false;
  return TimerThread::Get().Remove(when_, id_);
}

TimerHandle AfterFunc(Duration d, std::function<void()> fn) {
  return AfterFuncAt(DeadlineAfter(d), std::move(fn));
}

Clock::time_point DeadlineAfter(Duration d) {
  Clock::time_point now = Clock::now();
  if (d <= Duration::zero()) return now;
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

TimerHandle AfterFuncAt(Clock::time_point when, std::function<void()> fn) {
  uint64_t id = TimerThread::Get().Add(when, std::move(fn));
  return TimerHandle(when, id);
}

}  // namespace zb::platform
