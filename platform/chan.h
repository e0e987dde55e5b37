// The concurrency kit: bounded channels, a select over channels, timers and
// context ends, and a one-shot event. The process-wide timer thread for
// after-functions is in platform/timer.h (included here).
//
//   auto ch = make_chan<Response>(1);
//   std::thread([ch] { ch->Send(Read()); }).detach();
//
//   Select sel;
//   sel.Recv(ch, [&](std::optional<Response> r) { ... });   // nullopt: closed
//   sel.Done(ctx, [&] { ... });
//   sel.After(std::chrono::seconds(5), [&] { ... });
//   sel.Run();   // exactly one case fires; a random one among those ready
//
// A channel of capacity 0 is a rendezvous: a send completes only when a
// receiver takes the value. Sending on a closed channel is no fault here: it
// reports false and drops the value. Closing twice is a no-op.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/timer.h"

namespace zb::platform {

template <class T>
class Chan;
class Event;
class Select;

namespace chan_internal {

// One blocked operation or select. Whoever first claims it (a channel
// partner, a context callback, an event, the timer) decides which case
// fired; the claimer then fills in the result and wakes it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<int> fired{-1};

  bool Claim(int idx) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, idx, std::memory_order_acq_rel);
  }
  void Wake() {
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    cv.notify_one();
  }
  void WaitDone() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return done; });
  }
};

// A random number for fair choices among ready cases.
uint64_t RandomU64();

// One case of a select.
class Case {
 public:
  virtual ~Case() = default;
  // The channel's mutex, for channel cases (locked by the select around
  // TryLocked and Arm); nullptr for the others.
  virtual std::mutex* ChanMutex() { return nullptr; }
  // Completes the case now if it can (the channel locked, if any).
  virtual bool TryLocked() = 0;
  // Registers the waiter so that the case can fire later.
  virtual void Arm(Waiter* w, int idx) = 0;
  // Undoes Arm (the channel is not locked).
  virtual void Disarm(Waiter* w) = 0;
  // Runs the user's function with the result.
  virtual void Fire() = 0;
};

template <class T>
class RecvCase;
template <class T>
class SendCase;
class EventCase;

}  // namespace chan_internal

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is buffered or taken by a receiver. False (and
  // the value dropped) when the channel is closed, before or while waiting.
  bool Send(T value) {
    std::unique_lock<std::mutex> lk(mu_);
    bool closed = false;
    if (SendLocked(value, &closed)) return !closed;
    chan_internal::Waiter w;
    sendq_.push_back(SendEntry{&w, 0, &value, &closed});
    lk.unlock();
    w.WaitDone();
    return !closed;
  }

  // Sends only if that needs no waiting: room in the buffer or, for a
  // rendezvous, a receiver already waiting. False otherwise or if closed.
  bool TrySend(T value) {
    std::lock_guard<std::mutex> lk(mu_);
    bool closed = false;
    return SendLocked(value, &closed) && !closed;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and
  // every buffered value has been received.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<T> out;
    if (RecvLocked(&out)) return out;
    chan_internal::Waiter w;
    recvq_.push_back(RecvEntry{&w, 0, &out});
    lk.unlock();
    w.WaitDone();
    return out;
  }

  // Receives only if a value is ready. When it gives nullopt, `*closed`
  // (if given) tells a closed and drained channel from an empty one.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::lock_guard<std::mutex> lk(mu_);
    std::optional<T> out;
    bool done = RecvLocked(&out);
    if (closed) *closed = done && !out;
    return out;
  }

  // Wakes every blocked receiver (with nullopt) and sender (with false).
  // Buffered values can still be received.
  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (RecvEntry& r : recvq_) {
      if (r.w->Claim(r.idx)) {
        r.out->reset();
        r.w->Wake();
      }
    }
    for (SendEntry& s : sendq_) {
      if (s.w->Claim(s.idx)) {
        *s.closed = true;
        s.w->Wake();
      }
    }
    recvq_.clear();
    sendq_.clear();
  }

  size_t Len() const {
    std::lock_guard<std::mutex> lk(mu_);
    return buf_.size();
  }
  size_t Cap() const { return cap_; }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

 private:
  friend class chan_internal::RecvCase<T>;
  friend class chan_internal::SendCase<T>;

  struct RecvEntry {
    chan_internal::Waiter* w;
    int idx;
    std::optional<T>* out;
  };
  struct SendEntry {
    chan_internal::Waiter* w;
    int idx;
    T* in;
    bool* closed;
  };

  // With mu_ held: completes a receive if one can complete now (a value, or
  // nullopt from a closed and drained channel).
  bool RecvLocked(std::optional<T>* out) {
    if (!buf_.empty()) {
      out->emplace(std::move(buf_.front()));
      buf_.pop_front();
      // Room was made: move a waiting sender's value into the buffer.
      while (!sendq_.empty()) {
        SendEntry s = sendq_.front();
        sendq_.pop_front();
        if (s.w->Claim(s.idx)) {
          buf_.push_back(std::move(*s.in));
          s.w->Wake();
          break;
        }
      }
      return true;
    }
    while (!sendq_.empty()) {
      SendEntry s = sendq_.front();
      sendq_.pop_front();
      if (s.w->Claim(s.idx)) {
        out->emplace(std::move(*s.in));
        s.w->Wake();
        return true;
      }
    }
    if (closed_) {
      out->reset();
      return true;
    }
    return false;
  }

  // With mu_ held: completes a send if one can complete now; *closed tells
  // that it completed by failing on a closed channel.
  bool SendLocked(T& value, bool* closed) {
    if (closed_) {
      *closed = true;
      return true;
    }
    while (!recvq_.empty()) {
      RecvEntry r = recvq_.front();
      recvq_.pop_front();
      if (r.w->Claim(r.idx)) {
        r.out->emplace(std::move(value));
        r.w->Wake();
        return true;
      }
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(value));
      return true;
    }
    return false;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<T> buf_;
  // Blocked receivers and senders, oldest first. Entries whose waiter was
  // claimed elsewhere are skipped when met and removed by their owner.
  std::deque<RecvEntry> recvq_;
  std::deque<SendEntry> sendq_;
};

template <class T>
std::shared_ptr<Chan<T>> make_chan(size_t capacity = 0) {
  return std::make_shared<Chan<T>>(capacity);
}

// A one-shot signal: once notified, it stays notified.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Idempotent; wakes every waiter and select.
  void Notify();
  bool Notified() const;
  void Wait() const;
  // True when notified within `d`.
  bool WaitFor(Duration d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

 private:
  friend class chan_internal::EventCase;
  void Arm(chan_internal::Waiter* w, int idx) const;
  void Disarm(chan_internal::Waiter* w) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool notified_ = false;
  mutable std::vector<std::pair<chan_internal::Waiter*, int>> waiters_;
};

// Waits for the first of several cases. Add the cases, then call Run once.
// A case on a null channel or context never fires. Objects a case refers to
// (channels, contexts, events) must outlive Run.
class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Fires with the received value, or nullopt when the channel is closed
  // and drained.
  template <class T>
  Select& Recv(std::shared_ptr<Chan<T>> ch,
               std::function<void(std::optional<std::type_identity_t<T>>)> fn = nullptr) {
    AddCase(std::make_unique<chan_internal::RecvCase<T>>(std::move(ch), std::move(fn)));
    return *this;
  }
  // Fires once the value is sent (sent = true) or the channel is closed
  // (sent = false, the value dropped).
  template <class T>
  Select& Send(std::shared_ptr<Chan<T>> ch, std::type_identity_t<T> value,
               std::function<void(bool sent)> fn = nullptr) {
    AddCase(std::make_unique<chan_internal::SendCase<T>>(std::move(ch), std::move(value),
                                                         std::move(fn)));
    return *this;
  }
  // Fires when the context ends.
  Select& Done(ContextPtr ctx, std::function<void()> fn = nullptr);
  // Fires when the event is notified.
  Select& Notified(const Event& ev, std::function<void()> fn = nullptr);
  // Fires once `d` has passed since this call, if nothing else fired first.
  // Never ready at the first look, so a default case wins over it.
  Select& After(Duration d, std::function<void()> fn = nullptr);
  // Fires at once when no other case is ready. At most one.
  Select& Default(std::function<void()> fn = nullptr);

  // Waits for one case, runs its function on the calling thread and gives
  // the case's index (the order in which the cases were added).
  int Run();

 private:
  struct Timer {
    int idx;
    std::chrono::steady_clock::time_point when;
    std::function<void()> fn;
  };

  void AddCase(std::unique_ptr<chan_internal::Case> c);
  int Next() { return next_idx_++; }

  int next_idx_ = 0;
  std::vector<std::pair<int, std::unique_ptr<chan_internal::Case>>> cases_;
  std::vector<Timer> timers_;
  int default_idx_ = -1;
  std::function<void()> default_fn_;
};

namespace chan_internal {

template <class T>
class RecvCase final : public Case {
 public:
  RecvCase(std::shared_ptr<Chan<T>> ch, std::function<void(std::optional<T>)> fn)
      : ch_(std::move(ch)), fn_(std::move(fn)) {}
  std::mutex* ChanMutex() override { return ch_ ? &ch_->mu_ : nullptr; }
  bool TryLocked() override { return ch_ && ch_->RecvLocked(&result_); }
  void Arm(Waiter* w, int idx) override {
    if (ch_) ch_->recvq_.push_back(typename Chan<T>::RecvEntry{w, idx, &result_});
  }
  void Disarm(Waiter* w) override {
    if (!ch_) return;
    std::lock_guard<std::mutex> lk(ch_->mu_);
    auto& q = ch_->recvq_;
    q.erase(std::remove_if(q.begin(), q.end(), [w](const auto& e) { return e.w == w; }), q.end());
  }
  void Fire() override {
    if (fn_) fn_(std::move(result_));
  }

 private:
  std::shared_ptr<Chan<T>> ch_;
  std::function<void(std::optional<T>)> fn_;
  std::optional<T> result_;
};

template <class T>
class SendCase final : public Case {
 public:
  SendCase(std::shared_ptr<Chan<T>> ch, T value, std::function<void(bool)> fn)
      : ch_(std::move(ch)), value_(std::move(value)), fn_(std::move(fn)) {}
  std::mutex* ChanMutex() override { return ch_ ? &ch_->mu_ : nullptr; }
  bool TryLocked() override { return ch_ && ch_->SendLocked(value_, &closed_); }
  void Arm(Waiter* w, int idx) override {
    if (ch_) ch_->sendq_.push_back(typename Chan<T>::SendEntry{w, idx, &value_, &closed_});
  }
  void Disarm(Waiter* w) override {
    if (!ch_) return;
    std::lock_guard<std::mutex> lk(ch_->mu_);
    auto& q = ch_->sendq_;
    q.erase(std::remove_if(q.begin(), q.end(), [w](const auto& e) { return e.w == w; }), q.end());
  }
  void Fire() override {
    if (fn_) fn_(!closed_);
  }

 private:
  std::shared_ptr<Chan<T>> ch_;
  T value_;
  std::function<void(bool)> fn_;
  bool closed_ = false;
};

}  // namespace chan_internal
}  // namespace zb::platform
