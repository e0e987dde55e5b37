/*
 * Waits on several things at once and runs the handler of exactly one. Select::Run polls its cases
 * in random order, and if none is ready and there is no default, it queues one stack-allocated
 * Waiter with all of them and sleeps. Whoever makes a case ready must win Claim on that waiter
 * before waking it, and an expired timer competes in the same way. Run then disarms every case
 * before it fires the winner. Event is a one-time flag that can be waited on directly or used as
 * such a case.
 */
#include "platform/chan.h"

#include <numeric>

#include "platform/exit.h"

namespace zb::platform {
namespace chan_internal {

// State is per thread, so drawing a number takes no lock; the shared counter keeps apart threads
// that start on the same clock reading.
uint64_t RandomU64() {
  static std::atomic<uint64_t> seeds{0};
  thread_local uint64_t state =
      seeds.fetch_add(0x9e3779b97f4a7c15ULL) ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // splitmix64
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

namespace {

class DoneCase final : public Case {
 public:
  DoneCase(ContextPtr ctx, std::function<void()> fn) : ctx_(std::move(ctx)), fn_(std::move(fn)) {}
  bool TryLocked() override { return ctx_ && ctx_->Done(); }
  void Arm(Waiter* w, int idx) override {
    // A null context is never ready and arms nothing, so the case simply never fires.
    if (!ctx_) return;
    handle_ = ctx_->OnDone([w, idx] {
      if (w->Claim(idx)) w->Wake();
    });
  }
  // Remove waits for a callback running elsewhere, so the waiter outlives it.
  void Disarm(Waiter*) override { handle_.Remove(); }
  void Fire() override {
    if (fn_) fn_();
  }

 private:
  ContextPtr ctx_;
  std::function<void()> fn_;
  CallbackHandle handle_;
};

}  // namespace

class EventCase final : public Case {
 public:
  // Only the pointer is kept, so the event must outlive the Select.
  EventCase(const Event* ev, std::function<void()> fn) : ev_(ev), fn_(std::move(fn)) {}
  bool TryLocked() override { return ev_->Notified(); }
  void Arm(Waiter* w, int idx) override { ev_->Arm(w, idx); }
  void Disarm(Waiter* w) override { ev_->Disarm(w); }
  void Fire() override {
    if (fn_) fn_();
  }

 private:
  const Event* ev_;
  std::function<void()> fn_;
};

}  // namespace chan_internal

using chan_internal::Waiter;

void Event::Notify() {
  std::lock_guard<std::mutex> lk(mu_);
  if (notified_) return;
  notified_ = true;
  cv_.notify_all();
  for (auto& [w, idx] : waiters_) {
    // A failed claim means another case of that select has already won, so it is left alone. The
    // waiter cannot vanish meanwhile: its Disarm needs the mutex held here.
    if (w->Claim(idx)) w->Wake();
  }
  waiters_.clear();
}

bool Event::Notified() const {
  std::lock_guard<std::mutex> lk(mu_);
  return notified_;
}

void Event::Wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return notified_; });
}

bool Event::WaitFor(Duration d) const { return WaitUntil(DeadlineAfter(d)); }

bool Event::WaitUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_until(lk, t, [this] { return notified_; });
}

void Event::Arm(Waiter* w, int idx) const {
  std::lock_guard<std::mutex> lk(mu_);
  // The event may have been notified after the select polled it. Claiming at once closes that gap,
  // as Notify has already emptied the list and will not come back.
  if (notified_) {
    if (w->Claim(idx)) w->Wake();
    return;
  }
  waiters_.emplace_back(w, idx);
}

void Event::Disarm(Waiter* w) const {
  std::lock_guard<std::mutex> lk(mu_);
  waiters_.erase(
      std::remove_if(waiters_.begin(), waiters_.end(), [w](const auto& e) { return e.first == w; }),
      waiters_.end());
}

void Select::AddCase(std::unique_ptr<chan_internal::Case> c) {
  cases_.emplace_back(Next(), std::move(c));
}

Select& Select::Done(ContextPtr ctx, std::function<void()> fn) {
  AddCase(std::make_unique<chan_internal::DoneCase>(std::move(ctx), std::move(fn)));
  return *this;
}

Select& Select::Notified(const Event& ev, std::function<void()> fn) {
  AddCase(std::make_unique<chan_internal::EventCase>(&ev, std::move(fn)));
  return *this;
}

Select& Select::After(Duration d, std::function<void()> fn) {
  // The deadline counts from this call, not from Run, so time spent adding further cases is part
  // of the wait.
  timers_.push_back(Timer{Next(), DeadlineAfter(d), std::move(fn)});
  return *this;
}

Select& Select::Default(std::function<void()> fn) {
  if (default_idx_ >= 0) Fatal("select: more than one default case");
  default_idx_ = Next();
  default_fn_ = std::move(fn);
  return *this;
}

int Select::Run() {
  const int n = static_cast<int>(cases_.size());
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  for (int i = n - 1; i > 0; --i) {
    // A Fisher-Yates shuffle: without it, a case listed early and often ready would starve the
    // later ones.
    std::swap(order[i], order[chan_internal::RandomU64() % static_cast<uint64_t>(i + 1)]);
  }

  // Every channel stays locked while the cases are looked at and the waiter
  // is queued, so no partner can claim the waiter half-way; locks are taken
  // in address order so that selects over the same channels cannot deadlock.
  std::vector<std::mutex*> mus;
  for (auto& [idx, c] : cases_) {
    if (std::mutex* m = c->ChanMutex()) mus.push_back(m);
  }
  std::sort(mus.begin(), mus.end(), std::less<std::mutex*>());
  // Two cases may share a channel, and locking one std::mutex twice from the same thread is
  // undefined.
  mus.erase(std::unique(mus.begin(), mus.end()), mus.end());

  Waiter w;
  int ready = -1;
  for (std::mutex* m : mus) m->lock();
  for (int i : order) {
    if (cases_[i].second->TryLocked()) {
      ready = i;
      break;
    }
  }
  // Timers play no part here: a ready case beats a timer already due, and with a default they are
  // never waited for.
  const bool block = ready < 0 && default_idx_ < 0;
  if (block) {
    for (int i = 0; i < n; ++i) {
      if (cases_[i].second->ChanMutex()) cases_[i].second->Arm(&w, i);
    }
  }
  for (auto it = mus.rbegin(); it != mus.rend(); ++it) (*it)->unlock();

  if (ready >= 0) {
    cases_[ready].second->Fire();
    return cases_[ready].first;
  }
  if (!block) {
    if (default_fn_) default_fn_();
    return default_idx_;
  }

  for (int i = 0; i < n; ++i) {
    // Cases without a channel mutex are armed only now, with the channel locks released, since
    // arming may claim the waiter at once.
    if (!cases_[i].second->ChanMutex()) cases_[i].second->Arm(&w, i);
  }
  int timer = -1;
  for (int t = 0; t < static_cast<int>(timers_.size()); ++t) {
    // Only the earliest timer can win; on equal deadlines the one added first is kept.
    if (timer < 0 || timers_[t].when < timers_[timer].when) timer = t;
  }
  {
    std::unique_lock<std::mutex> lk(w.mu);
    while (!w.done) {
      if (timer < 0) {
        w.cv.wait(lk);
        continue;
      }
      if (w.cv.wait_until(lk, timers_[timer].when) == std::cv_status::timeout && !w.done) {
        // Timers are numbered after the cases: with 3 cases, timer 1 claims as 4, and fired - n
        // below gives 1 back. Nobody else will wake us after this claim, so done is set here.
        if (w.Claim(n + timer)) {
          w.done = true;
        } else {
          timer = -1;  // another case won; its claimer is about to wake us
        }
      }
    }
  }
  // The waiter lives on this stack, so no case may still point to it when Run returns. Handlers
  // fire after this, with no lock held.
  for (auto& [idx, c] : cases_) c->Disarm(&w);

  int fired = w.fired.load(std::memory_order_acquire);
  if (fired >= n) {
    Timer& t = timers_[fired - n];
    if (t.fn) t.fn();
    return t.idx;
  }
  cases_[fired].second->Fire();
  return cases_[fired].first;
}

}  // namespace zb::platform
