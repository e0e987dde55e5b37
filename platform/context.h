// The request context passed along every call: cancellation, a deadline,
// values keyed by identity and callbacks run when the context ends.
//
//   auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
//   CallbackHandle h = ctx->OnDone([call] { call->TryCancel(); });
//   ...
//   h.Remove();   // the callback will not run (and is not running) any more
//   cancel();
//
// Contexts are immutable and always held as `ContextPtr`
// (std::shared_ptr<const Context>); every operation is safe for concurrent
// use. Ending a context (its cancel function, its deadline, or its parent
// ending) records its error, wakes its waiters, runs its callbacks once and
// ends every context derived from it.
//
// A subclass may instead be a context owned by another object, which alone
// ends it and answers its value lookups (see OwnedTag); the contexts derived
// from it behave as they would under any other parent.
//
// Values are keyed by the address of a key object, never by its contents:
//
//   const ContextKey<Span> kSpanKey{"span"};
//   ctx = WithValue(ctx, &kSpanKey, span);
//   if (const Span* s = ValueOf(ctx, &kSpanKey)) ...
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/duration.h"
#include "platform/error.h"

namespace zb::platform {

class Context;
using ContextPtr = std::shared_ptr<const Context>;
// Ends the context it was made with (error "context canceled"); idempotent,
// safe to call from any thread, and cheap after the first call.
using CancelFunc = std::function<void()>;

namespace context_internal {
class CancelState;
struct Access;
}  // namespace context_internal

// A registration made by Context::OnDone.
class CallbackHandle {
 public:
  CallbackHandle() = default;

  // Unregisters the callback. True when it was removed before it ran. When
  // false, the callback has run or was never registered; if another thread is
  // running it right now, Remove waits until it has returned, so whatever the
  // callback uses may be destroyed once Remove returns. (Called from inside
  // the callback itself, Remove returns at once.)
  bool Remove();

 private:
  friend class context_internal::CancelState;
  CallbackHandle(std::weak_ptr<context_internal::CancelState> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}

  std::weak_ptr<context_internal::CancelState> state_;
  uint64_t id_ = 0;
};

// A typed key for context values. Two keys are the same key only when they
// are the same object; the comment is for people reading dumps.
template <class T>
struct ContextKey {
  const char* comment = "";
};

class Context {
 public:
  virtual ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Nil while the context is live; ErrCanceled() or ErrDeadlineExceeded()
  // once it has ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // The time by which the context ends by itself, if any.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // The same deadline on the wall clock (for APIs that take one).
  std::optional<std::chrono::system_clock::time_point> SystemDeadline() const;

  // The value stored under `key` by the nearest WithValue, or nullptr.
  const std::any* Value(const void* key) const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

  // Runs fn once when the context ends, on the thread that ends it (the
  // canceller, the timer thread for deadlines, or the signal watcher), or at
  // once on the calling thread if it has already ended. Callbacks must be
  // short and must not block: no waiting for a lock another thread may hold
  // across I/O, since the callbacks of one end run one after another (the
  // later ones, a select's wake-up among them, wait for the earlier ones),
  // and a deadline's run on the process's one timer thread. A context that can never end
  // (Background) stores nothing.
  CallbackHandle OnDone(std::function<void()> fn) const;

  // A text form for debugging: "context.Background.WithCancel".
  virtual std::string String() const;

 protected:
  // A context that answers value lookups from `values_from` but never ends
  // and has no deadline, for subclasses that detach work from a request
  // (they usually give their own String).
  explicit Context(ContextPtr values_from);

  // A context owned by another object (a call record, say), which alone
  // decides when it ends: neither its parent's end nor its deadline ends it,
  // only EndOwned. Contexts derived from it end with it, with its error, and
  // look values up through it. `parent` only answers value lookups.
  struct OwnedTag {};
  Context(OwnedTag, ContextPtr parent);

  enum class EndReason { kCanceled, kDeadlineExceeded };
  // Ends an owned context with ErrCanceled() or ErrDeadlineExceeded(): wakes
  // its waiters, runs its callbacks and ends the contexts derived from it.
  // The first end wins; true when this call ended it.
  bool EndOwned(EndReason reason);
  // Gives an owned context its deadline (what Deadline answers, and the
  // latest deadline of the contexts derived from it). Only before the
  // context is shared, and only once: false when a deadline is already set.
  bool SetOwnedDeadline(std::chrono::steady_clock::time_point deadline);

  // Every lookup that reaches an owned context, from itself or from a
  // context derived from it, ends here: its answer is final. The default
  // asks the parent. An answer must keep its address for the life of this
  // context.
  virtual const std::any* OwnedValue(const void* key) const;
  // What the parent holds under `key`; nullptr without a parent.
  const std::any* ParentValue(const void* key) const;

 private:
  friend struct context_internal::Access;
  Context(ContextPtr parent, std::shared_ptr<context_internal::CancelState> state,
          std::string label);

  ContextPtr parent_;  // value lookups continue here
  std::shared_ptr<context_internal::CancelState> state_;
  std::string label_;  // appended to the parent's String
  bool has_value_ = false;
  bool owned_ = false;
  const void* key_ = nullptr;
  std::any value_;
};

// The root context: never ends, no deadline, no values. One shared object.
ContextPtr Background();

std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent);
// Ends with ErrDeadlineExceeded() at `deadline` (or with the parent, if
// the parent ends or its deadline is earlier).
std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent,
                                               std::chrono::steady_clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Duration timeout);

// A child that carries `value` under `key`, shadowing any value the parent
// holds under the same key. Cancellation and deadline are the parent's.
ContextPtr WithValue(ContextPtr parent, const void* key, std::any value);

template <class T>
ContextPtr WithValue(ContextPtr parent, const ContextKey<T>* key, std::type_identity_t<T> value) {
  return WithValue(std::move(parent), static_cast<const void*>(key), std::any(std::move(value)));
}

// The value under a typed key, or nullptr when absent (or stored with
// another type through the untyped WithValue).
template <class T>
const T* ValueOf(const Context& ctx, const ContextKey<T>* key) {
  return std::any_cast<T>(ctx.Value(static_cast<const void*>(key)));
}
template <class T>
const T* ValueOf(const ContextPtr& ctx, const ContextKey<T>* key) {
  return ValueOf(*ctx, key);
}

// A context with the parent's values but without its deadline and
// cancellation: it never ends.
ContextPtr WithoutCancel(ContextPtr parent);

// A child of `parent` that ends (ErrCanceled()) when one of `signals`
// arrives. Until `stop` is called those signals are caught (a second one
// does not kill the process); `stop` ends the context, and restores the
// default action of every signal that no other notify context still watches.
// `stop` is idempotent.
std::pair<ContextPtr, std::function<void()>> NotifyContext(ContextPtr parent,
                                                           std::vector<int> signals);

}  // namespace zb::platform
