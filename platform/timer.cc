#include "platform/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zb::platform {

using Clock = std::chrono::steady_clock;

namespace timer_internal {
// One after-function. `when` and `seq` say where it waits in the queue (seq 0:
// not queued); both are guarded by the timer thread's lock. The function is
// kept after it ran so that Reset can schedule it again.
struct State {
  explicit State(std::function<void()> f) : fn(std::move(f)) {}
  const std::function<void()> fn;
  Clock::time_point when{};
  uint64_t seq = 0;
};
}  // namespace timer_internal

namespace {

using timer_internal::State;
using Key = std::pair<Clock::time_point, uint64_t>;

class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();  // never destroyed
    return *t;
  }

  // Queues `s` at `when`; first takes it out of the queue when it waits
  // there. Reports whether it was waiting.
  bool Schedule(const std::shared_ptr<State>& s, Clock::time_point when) {
    std::lock_guard<std::mutex> lk(mu_);
    const bool pending = RemoveLocked(*s);
    s->when = when;
    s->seq = ++next_seq_;
    bool earliest = queue_.empty() || Key{when, s->seq} < queue_.begin()->first;
    queue_.emplace(Key{when, s->seq}, s);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    } else if (earliest) {
      cv_.notify_one();
    }
    return pending;
  }

  bool Remove(State& s) {
    std::lock_guard<std::mutex> lk(mu_);
    // No need to wake the thread: it will wake for nothing at most once.
    return RemoveLocked(s);
  }

 private:
  TimerThread() = default;

  bool RemoveLocked(State& s) {
    if (s.seq == 0) return false;
    queue_.erase(Key{s.when, s.seq});
    s.seq = 0;
    return true;
  }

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
      std::shared_ptr<State> s = std::move(it->second);
      queue_.erase(it);
      s->seq = 0;
      lk.unlock();
      s->fn();
      s = nullptr;  // release the state (and its captures) outside the lock
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<State>> queue_;
  uint64_t next_seq_ = 0;
  bool started_ = false;
};

}  // namespace

bool TimerHandle::Stop() {
  if (!state_) return false;
  return TimerThread::Get().Remove(*state_);
}

bool TimerHandle::Reset(Duration d) {
  if (!state_) return false;
  return TimerThread::Get().Schedule(state_, DeadlineAfter(d));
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
  auto s = std::make_shared<State>(std::move(fn));
  TimerThread::Get().Schedule(s, when);
  return TimerHandle(std::move(s));
}

}  // namespace zb::platform
