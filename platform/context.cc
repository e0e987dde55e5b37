#include "platform/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/timer.h"

namespace zb::platform {
namespace context_internal {

using Clock = std::chrono::steady_clock;

// The part of a context that ends. Value-only children share their parent's
// state; cancellable children have their own, registered with the parent's
// state as a callback so that the parent's end reaches them.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  // A state that never ends (Background and detached contexts).
  CancelState() : cancelable_(false) {}
  CancelState(std::shared_ptr<CancelState> parent, std::optional<Clock::time_point> deadline)
      : cancelable_(true), deadline_(deadline), parent_(std::move(parent)) {}

  ~CancelState() {
    // A state dropped without being ended must not leave its registration
    // in a long-lived parent, nor a timer in the queue.
    uint64_t reg = parent_reg_.load();
    if (parent_ && reg) parent_->RemoveCallback(reg);
    timer_.Stop();
  }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  // Only before the state is shared; no timer is started for it.
  bool SetDeadline(Clock::time_point d) {
    if (deadline_) return false;
    deadline_ = d;
    return true;
  }

  // Deadlines end the state only from the timer thread, never from a reader:
  // a reader may hold locks that the callbacks need.
  Error Err() {
    if (!cancelable_) return Error();
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

  // Waits until the state ends or `limit` passes; true when it ended.
  bool WaitUntil(std::optional<Clock::time_point> limit) {
    if (!cancelable_) {
      if (!limit) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
      }
      std::this_thread::sleep_until(*limit);
      return false;
    }
    std::unique_lock<std::mutex> lk(mu_);
    if (!limit) {
      cv_.wait(lk, [&] { return static_cast<bool>(err_); });
      return true;
    }
    return cv_.wait_until(lk, *limit, [&] { return static_cast<bool>(err_); });
  }

  CallbackHandle AddCallback(std::function<void()> fn) {
    if (!cancelable_ || !fn) return CallbackHandle();
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!err_) {
        uint64_t id = ++next_id_;
        callbacks_.emplace(id, std::move(fn));
        return CallbackHandle(weak_from_this(), id);
      }
    }
    fn();
    return CallbackHandle();
  }

  bool RemoveCallback(uint64_t id) {
    std::unique_lock<std::mutex> lk(mu_);
    if (callbacks_.erase(id) == 1) return true;
    while (running_ == id && runner_ != std::this_thread::get_id()) cv_.wait(lk);
    return false;
  }

  // True when this call ended the state.
  bool Cancel(const Error& err) {
    if (!cancelable_) return false;
    TimerHandle timer;
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (err_) return false;
      err_ = err;
      timer = timer_;
      cv_.notify_all();
      // Callbacks (children among them) run in registration order, one at a
      // time, without the lock so that they may use this context.
      while (!callbacks_.empty()) {
        auto it = callbacks_.begin();
        uint64_t id = it->first;
        std::function<void()> fn = std::move(it->second);
        callbacks_.erase(it);
        running_ = id;
        runner_ = std::this_thread::get_id();
        lk.unlock();
        fn();
        fn = nullptr;
        lk.lock();
        running_ = 0;
        runner_ = std::thread::id();
        cv_.notify_all();
      }
    }
    timer.Stop();
    uint64_t reg = parent_reg_.load();
    if (parent_ && reg) parent_->RemoveCallback(reg);
    return true;
  }

  // Registers with the parent so that its end ends this state. Called once,
  // right after construction, before the state is shared.
  void AttachToParent() {
    if (!parent_ || !parent_->cancelable_) return;
    std::weak_ptr<CancelState> weak = weak_from_this();
    CallbackHandle h = parent_->AddCallback([weak] {
      if (auto self = weak.lock()) self->Cancel(self->parent_->Err());
    });
    parent_reg_ = h.id_;
  }

  void StartTimer() {
    if (!deadline_) return;
    if (Clock::now() >= *deadline_) {
      Cancel(ErrDeadlineExceeded());
      return;
    }
    std::weak_ptr<CancelState> weak = weak_from_this();
    TimerHandle t = AfterFuncAt(*deadline_, [weak] {
      if (auto self = weak.lock()) self->Cancel(ErrDeadlineExceeded());
    });
    std::lock_guard<std::mutex> lk(mu_);
    if (err_) {
      t.Stop();
    } else {
      timer_ = t;
    }
  }

 private:
  const bool cancelable_;
  // Fixed at construction, except for an owned context's, which its owner
  // sets once before the context is shared.
  std::optional<Clock::time_point> deadline_;
  const std::shared_ptr<CancelState> parent_;
  // Set right after registering; the parent may already be running the
  // registration on another thread by then.
  std::atomic<uint64_t> parent_reg_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  Error err_;
  TimerHandle timer_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 0;
  uint64_t running_ = 0;
  std::thread::id runner_;
};

const std::shared_ptr<CancelState>& NeverState() {
  static auto* s = new std::shared_ptr<CancelState>(std::make_shared<CancelState>());
  return *s;
}

struct Access {
  static ContextPtr Make(ContextPtr parent, std::shared_ptr<CancelState> state, std::string label) {
    return ContextPtr(new Context(std::move(parent), std::move(state), std::move(label)));
  }
  static ContextPtr MakeValue(ContextPtr parent, const void* key, std::any value) {
    auto state = parent->state_;
    auto* c = new Context(std::move(parent), std::move(state), ".WithValue");
    c->has_value_ = true;
    c->key_ = key;
    c->value_ = std::move(value);
    return ContextPtr(c);
  }
  static const std::shared_ptr<CancelState>& State(const ContextPtr& c) { return c->state_; }
};

std::pair<ContextPtr, CancelFunc> MakeCancelable(ContextPtr parent,
                                                 std::optional<Clock::time_point> deadline,
                                                 const char* label) {
  const auto& pstate = Access::State(parent);
  std::optional<Clock::time_point> pdl = pstate->deadline();
  if (pdl && (!deadline || *pdl <= *deadline)) deadline = pdl;
  auto state = std::make_shared<CancelState>(pstate, deadline);
  state->AttachToParent();
  state->StartTimer();
  CancelFunc cancel = [state] { state->Cancel(ErrCanceled()); };
  return {Access::Make(std::move(parent), std::move(state), label), std::move(cancel)};
}

}  // namespace context_internal

using context_internal::Access;
using context_internal::CancelState;

bool CallbackHandle::Remove() {
  if (id_ == 0) return false;
  std::shared_ptr<CancelState> s = state_.lock();
  uint64_t id = id_;
  id_ = 0;
  state_.reset();
  return s ? s->RemoveCallback(id) : false;
}

Context::Context(ContextPtr parent, std::shared_ptr<CancelState> state, std::string label)
    : parent_(std::move(parent)), state_(std::move(state)), label_(std::move(label)) {}

Context::Context(ContextPtr values_from)
    : parent_(std::move(values_from)), state_(context_internal::NeverState()) {}

Context::Context(OwnedTag, ContextPtr parent)
    : parent_(std::move(parent)),
      state_(std::make_shared<CancelState>(nullptr, std::nullopt)),
      owned_(true) {}

Context::~Context() = default;

bool Context::EndOwned(EndReason reason) {
  if (!owned_) return false;
  return state_->Cancel(reason == EndReason::kDeadlineExceeded ? ErrDeadlineExceeded()
                                                               : ErrCanceled());
}

bool Context::SetOwnedDeadline(std::chrono::steady_clock::time_point deadline) {
  return owned_ && state_->SetDeadline(deadline);
}

const std::any* Context::OwnedValue(const void* key) const { return ParentValue(key); }

const std::any* Context::ParentValue(const void* key) const {
  return parent_ ? parent_->Value(key) : nullptr;
}

Error Context::Err() const { return state_->Err(); }

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  return state_->deadline();
}

std::optional<std::chrono::system_clock::time_point> Context::SystemDeadline() const {
  auto d = state_->deadline();
  if (!d) return std::nullopt;
  auto left = *d - std::chrono::steady_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

const std::any* Context::Value(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->owned_) return c->OwnedValue(key);
    if (c->has_value_ && c->key_ == key) return &c->value_;
  }
  return nullptr;
}

void Context::Wait() const { state_->WaitUntil(std::nullopt); }

bool Context::WaitFor(Duration d) const { return state_->WaitUntil(DeadlineAfter(d)); }

bool Context::WaitUntil(std::chrono::steady_clock::time_point t) const {
  return state_->WaitUntil(t);
}

CallbackHandle Context::OnDone(std::function<void()> fn) const {
  return state_->AddCallback(std::move(fn));
}

std::string Context::String() const {
  if (!parent_) return label_;
  return parent_->String() + label_;
}

ContextPtr Background() {
  static auto* bg =
      new ContextPtr(Access::Make(nullptr, context_internal::NeverState(), "context.Background"));
  return *bg;
}

std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent) {
  return context_internal::MakeCancelable(std::move(parent), std::nullopt, ".WithCancel");
}

std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent,
                                               std::chrono::steady_clock::time_point deadline) {
  return context_internal::MakeCancelable(std::move(parent), deadline, ".WithDeadline");
}

std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Duration timeout) {
  return WithDeadline(std::move(parent), DeadlineAfter(timeout));
}

ContextPtr WithValue(ContextPtr parent, const void* key, std::any value) {
  return Access::MakeValue(std::move(parent), key, std::move(value));
}

ContextPtr WithoutCancel(ContextPtr parent) {
  return Access::Make(std::move(parent), context_internal::NeverState(), ".WithoutCancel");
}

}  // namespace zb::platform
