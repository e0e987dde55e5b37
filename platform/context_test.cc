/*
 * Drives contexts through their public calls and checks how an end, a deadline and values travel
 * along a chain of derived contexts. A cancel runs the registered callbacks, children among them,
 * on the calling thread before it returns, so many checks read the result straight after
 * cancelling. Ends that come from a timer, a signal or another thread are awaited first with a
 * bounded wait or a join. Callbacks capture locals by reference, so those locals must outlive the
 * moment the callback runs. The owned-context tests use a small subclass that exposes the
 * protected calls, and the signal tests send real signals to their own process.
 */
#include "platform/context.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

using namespace std::chrono_literals;

// Stored nowhere, so a lookup under it passes the owned context and its whole parent chain before
// giving nullptr.
const ContextKey<int> kUnknownKeyForOwned{"unknown"};

TEST(ContextTest, BackgroundNeverEnds) {
  ContextPtr bg = Background();
  EXPECT_EQ(bg, Background());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline());
  // A context that cannot end sleeps out the full limit and then reports false.
  EXPECT_FALSE(bg->WaitFor(1ms));
  bool ran = false;
  // The callback is dropped rather than stored, so nothing holds a reference to `ran` after the
  // test returns.
  bg->OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(bg->String(), "context.Background");
}

TEST(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  static const ContextKey<int> kKey{"k"};
  ContextPtr valued = WithValue(parent, &kKey, 1);  // shares the parent's end
  // The value context has no state of its own, so this child registers with the parent's state
  // directly.
  auto [child, cancel_child] = WithCancel(valued);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // Ending the sibling also removes its registration from the parent; nothing is passed upwards.
  cancel_sibling();
  EXPECT_EQ(sibling->Err(), ErrCanceled());
  EXPECT_FALSE(parent->Err());
  EXPECT_FALSE(child->Err());

  // The child is ended from a callback of the parent, and the grandchild from a callback of the
  // child, both inside this call, so the loop below needs no waiting.
  cancel_parent();
  for (const ContextPtr& c : {parent, valued, child, grandchild}) {
    EXPECT_TRUE(c->Done()) << c->String();
    EXPECT_EQ(c->Err(), ErrCanceled()) << c->String();
    EXPECT_EQ(c->Err().message(), "context canceled");
    // The end is tested before the time limit, so even a zero wait answers true on an ended
    // context.
    EXPECT_TRUE(c->WaitFor(0s));
  }
  cancel_parent();  // idempotent
  cancel_child();
  EXPECT_EQ(child->Err(), ErrCanceled());
  // The last part reads WithDeadline because WithTimeout only computes a time point and hands over
  // to it.
  EXPECT_EQ(grandchild->String(),
            "context.Background.WithCancel.WithValue.WithCancel.WithDeadline");
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  // The deadline is already past when the context is made, so it is ended inside WithTimeout
  // without queueing a timer, and Err can be read at once.
  auto [parent, cancel] = WithTimeout(Background(), -1s);
  EXPECT_EQ(parent->Err(), ErrDeadlineExceeded());
  // Registering with an ended parent runs the callback immediately, which copies the parent's
  // error. The child also inherits the past deadline, but its own check comes second and changes
  // nothing.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_EQ(child->Err(), ErrDeadlineExceeded());
  cancel();
  cancel_child();
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  ASSERT_TRUE(ctx->Deadline());
  EXPECT_GE(*ctx->Deadline(), start + 50ms);
  ASSERT_TRUE(ctx->SystemDeadline());
  EXPECT_GT(*ctx->SystemDeadline(), std::chrono::system_clock::now());
  EXPECT_FALSE(ctx->Err());

  // Nobody polls the child: its callback must come from the deadline alone.
  auto [child, cancel_child] = WithCancel(ctx);
  std::atomic<bool> fired{false};
  // Dropping the returned handle does not unregister the callback; only Remove does.
  child->OnDone([&] { fired = true; });
  // Waiters are released as soon as the error is recorded, before the callbacks have finished. The
  // child may therefore still be live when this returns, which is why it gets its own wait below.
  ctx->Wait();
  EXPECT_GE(std::chrono::steady_clock::now(), start + 50ms);
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded());
  EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(child->Err().Is(ErrDeadlineExceeded()));
  // The child's error is visible before its callback has run, so the flag is polled for up to 500
  // x 10 ms = 5 s. This also keeps `fired` alive until the callback has used it.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  cancel();  // after the deadline, cancel does not change the error
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded());
  cancel_child();
}

TEST(ContextTest, EarlierDeadlineWins) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 1h);
  // The parent's 1 h is earlier than the requested 2 h, so the child takes over the parent's exact
  // time point and the two compare equal.
  auto [later, cancel_later] = WithTimeout(parent, 2h);
  EXPECT_EQ(later->Deadline(), parent->Deadline());
  // Here 10 ms is earlier than the inherited 1 h, so the child keeps its own deadline and ends
  // alone.
  auto [sooner, cancel_sooner] = WithTimeout(parent, 10ms);
  EXPECT_LT(*sooner->Deadline(), *parent->Deadline());
  EXPECT_TRUE(sooner->WaitFor(5s));
  EXPECT_EQ(sooner->Err(), ErrDeadlineExceeded());
  EXPECT_FALSE(parent->Err());
  // A huge timeout saturates instead of wrapping into the past.
  auto [forever, cancel_forever] = WithTimeout(Background(), Duration::max());
  EXPECT_FALSE(forever->Err());
  cancel_parent();
  cancel_later();
  cancel_sooner();
  cancel_forever();
}

TEST(ContextTest, WaitForTimesOutOnLiveContext) {
  auto [ctx, cancel] = WithCancel(Background());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx->WaitFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // A named copy: clang 14 cannot capture a structured binding.
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // Returns when the other thread cancels, long before the 10 s limit. Had the cancel come first,
  // the wait would see the recorded error and return at once.
  EXPECT_TRUE(ctx->WaitFor(10s));
  t.join();
}

TEST(ContextTest, CallbacksRunOnceAndNeverAfterRemoval) {
  auto [ctx, cancel] = WithCancel(Background());
  // `order` hands out 0 to the first callback that runs and 1 to the second, which exposes the
  // order they ran in.
  std::atomic<int> kept{0}, removed{0}, order{0};
  int first_at = -1, second_at = -1;
  ctx->OnDone([&] {
    first_at = order++;
    ++kept;
  });
  CallbackHandle h = ctx->OnDone([&] { ++removed; });
  ctx->OnDone([&] { second_at = order++; });
  EXPECT_TRUE(h.Remove());
  // The first Remove cleared the handle, so the second returns false without looking at the
  // context.
  EXPECT_FALSE(h.Remove());

  std::vector<std::thread> threads;
  // The first thread to record the error runs the callbacks; the others find it set and return,
  // possibly while callbacks are still running. Joining all eight is what makes the plain ints
  // readable below.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, c = cancel] { c(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(first_at, 0);  // registration order
  EXPECT_EQ(second_at, 1);

  // Registering on an ended context runs at once, on the caller's thread.
  std::thread::id ran_on;
  CallbackHandle late = ctx->OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // A callback that ran during registration yields an empty handle, so there is nothing to remove.
  EXPECT_FALSE(late.Remove());
}

TEST(ContextTest, RemoveWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> entered{false}, finished{false};
  CallbackHandle h = ctx->OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  // The entry has already been taken out of the callback table, so Remove finds nothing to erase
  // and blocks until that callback is no longer marked as running.
  EXPECT_FALSE(h.Remove());
  EXPECT_TRUE(finished);  // Remove returned only after the callback did
  t.join();
}

TEST(ContextTest, CallbackMayUseItsOwnContext) {
  auto [ctx, cancel] = WithCancel(Background());
  CallbackHandle self;
  Error seen;
  // Capturing the context makes a cycle: the context's state owns the callback, which owns the
  // context. Cancelling breaks it, because the callback is destroyed after it runs.
  self = ctx->OnDone([&, c = ctx] {
    // Err takes the state's lock, so this works only because callbacks are run with that lock
    // released.
    seen = c->Err();
    self.Remove();  // from inside: must not wait for itself
  });
  cancel();
  EXPECT_EQ(seen, ErrCanceled());
}

TEST(ContextTest, ValuesByIdentityWithShadowing) {
  static const ContextKey<std::string> kName{"name"};
  static const ContextKey<std::string> kSameComment{"name"};
  static const ContextKey<int> kNumber{"number"};

  // The key alone fixes the value type, so the literal is converted to std::string before it is
  // stored.
  ContextPtr a = WithValue(Background(), &kName, "outer");
  ContextPtr b = WithValue(a, &kNumber, 7);
  auto [c, cancel] = WithCancel(b);
  ContextPtr d = WithValue(c, &kName, "inner");

  ASSERT_NE(ValueOf(d, &kName), nullptr);
  EXPECT_EQ(*ValueOf(d, &kName), "inner");
  // The search from `c` goes through `b`, whose key differs, to `a`; it never sees `d`, which lies
  // below.
  EXPECT_EQ(*ValueOf(c, &kName), "outer");  // the parent is unchanged
  EXPECT_EQ(*ValueOf(d, &kNumber), 7);
  EXPECT_EQ(ValueOf(d, &kSameComment), nullptr);
  EXPECT_EQ(ValueOf(Background(), &kName), nullptr);

  // An untyped value of another type under a typed key is absent, not UB.
  ContextPtr wrong = WithValue(d, static_cast<const void*>(&kNumber), std::any(std::string("x")));
  EXPECT_EQ(ValueOf(wrong, &kNumber), nullptr);
  // A lookup stops at the first matching key whatever type it holds, so the string hides the 7
  // stored further up.
  EXPECT_NE(wrong->Value(&kNumber), nullptr);
  cancel();
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  static const ContextKey<int> kKey{"k"};
  // The negative timeout gives a parent that is already ended, so whatever stays live below cannot
  // have inherited its end.
  auto [parent, cancel] = WithTimeout(WithValue(Background(), &kKey, 42), -1ms);
  ASSERT_TRUE(parent->Done());
  ContextPtr detached = WithoutCancel(parent);
  EXPECT_FALSE(detached->Err());
  EXPECT_FALSE(detached->Deadline());
  EXPECT_FALSE(detached->WaitFor(1ms));
  ASSERT_NE(ValueOf(detached, &kKey), nullptr);
  EXPECT_EQ(*ValueOf(detached, &kKey), 42);
  // Its children can end on their own.
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_FALSE(child->Err());
  cancel_child();
  EXPECT_EQ(child->Err(), ErrCanceled());
  cancel();
}

// Many threads derive children from a parent while it ends; every child
// must end, whether it registered before or after the parent's end.
TEST(ContextTest, ConcurrentDerivationDuringCancel) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel] = WithCancel(Background());
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    constexpr int kThreads = 6, kPer = 50;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, p = parent] {
        for (int j = 0; j < kPer; ++j) {
          auto [child, cancel_child] = WithTimeout(p, 1h);
          child->OnDone([&] { ++ended; });
          // Children 0, 3, 6 and so on end themselves. Child 1 does not, so before the parent's
          // cancel a thread gets no further than its wait there, and the later children are made
          // from an ended parent.
          if (j % 3 == 0) cancel_child();
          child->Wait();
        }
      });
    }
    // Moves the cancel from 0 to 950 microseconds after the threads start, so that rounds hit
    // different points of registration.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
    cancel();
    for (auto& t : threads) t.join();
    // 6 x 50 = 300 callbacks. Each ran on a joined thread or inside the cancel call above, so the
    // count is final here.
    EXPECT_EQ(ended, kThreads * kPer);
  }
}

// An owned context as a call record would make one: it answers one key
// itself, keeps what it stores at a fixed address, and asks its parent for
// the rest.
class OwnedContext : public Context {
 public:
  static inline const ContextKey<int> kOwnKey{"own"};

  explicit OwnedContext(ContextPtr parent) : Context(OwnedTag{}, std::move(parent)) {}
  using Context::EndOwned;
  using Context::EndReason;
  using Context::SetOwnedDeadline;

  // Mutable because lookups are const, and atomic because they may come from several threads.
  mutable std::atomic<int> lookups{0};

 protected:
  const std::any* OwnedValue(const void* key) const override {
    lookups++;
    if (key == &kOwnKey) return &own_;
    // Must ask the parent, not Value on this object, which would call straight back into this
    // function without end.
    return ParentValue(key);
  }

 private:
  const std::any own_ = std::any(7);
};

TEST(OwnedContextTest, EndsOnlyWhenItsOwnerEndsIt) {
  auto [parent, cancel_parent] = WithCancel(Background());
  // Kept under its own type because ending it needs a non-const object, which a ContextPtr does
  // not give.
  auto owned = std::make_shared<OwnedContext>(parent);
  ContextPtr ctx = owned;
  auto [child, cancel_child] = WithCancel(ctx);
  ContextPtr valued = WithValue(ctx, &OwnedContext::kOwnKey, 1);
  int ran = 0;
  ctx->OnDone([&] { ran++; });

  // The owned context never registered with its parent, which serves it for value lookups only.
  cancel_parent();  // the parent's end does not reach an owned context
  EXPECT_FALSE(ctx->Err());
  EXPECT_FALSE(child->Err());
  EXPECT_FALSE(ctx->WaitFor(1ms));

  EXPECT_TRUE(owned->EndOwned(OwnedContext::EndReason::kDeadlineExceeded));
  EXPECT_FALSE(owned->EndOwned(OwnedContext::EndReason::kCanceled));  // the first end stays
  for (const ContextPtr& c : {ctx, child, valued}) {
    EXPECT_EQ(c->Err(), ErrDeadlineExceeded()) << c->String();
    EXPECT_TRUE(c->WaitFor(0s));
  }
  EXPECT_EQ(ran, 1);
  auto [late, cancel_late] = WithCancel(ctx);
  EXPECT_EQ(late->Err(), ErrDeadlineExceeded());
  cancel_child();
  cancel_late();
}

TEST(OwnedContextTest, DeadlineIsSetOnceAndPassedOn) {
  auto owned = std::make_shared<OwnedContext>(Background());
  EXPECT_FALSE(owned->Deadline());
  auto past = std::chrono::steady_clock::now() - 1s;
  EXPECT_TRUE(owned->SetOwnedDeadline(past));
  // Refused although the time differs: the first deadline is final.
  EXPECT_FALSE(owned->SetOwnedDeadline(past + 1h));
  ASSERT_TRUE(owned->Deadline());
  EXPECT_EQ(*owned->Deadline(), past);
  // The deadline ends what is derived from the context, which keeps its own
  // timing: only the owner ends it.
  auto [child, cancel] = WithCancel(owned);
  EXPECT_EQ(child->Err(), ErrDeadlineExceeded());
  EXPECT_FALSE(owned->Err());
  cancel();

  // A plain context has no owner to set a deadline for.
  class Plain : public Context {
   public:
    // This constructor shares the one state that never ends, so the ownership test must come
    // before any write, or a deadline set here would show up in Background too.
    Plain() : Context(Background()) {}
    using Context::EndOwned;
    using Context::SetOwnedDeadline;
  } plain;
  EXPECT_FALSE(plain.SetOwnedDeadline(past));
  EXPECT_FALSE(plain.EndOwned(OwnedContext::EndReason::kCanceled));
  EXPECT_FALSE(plain.Err());
}

TEST(OwnedContextTest, LookupsAskTheOwnerThenTheParent) {
  static const ContextKey<int> kParentKey{"parent"};
  static const ContextKey<int> kChildKey{"child"};
  // The 2 under the owner's key must never surface, since the owner answers that key before its
  // parent is asked.
  ContextPtr parent = WithValue(WithValue(Background(), &kParentKey, 1), &OwnedContext::kOwnKey, 2);
  auto owned = std::make_shared<OwnedContext>(parent);
  ContextPtr child = WithValue(owned, &kChildKey, 3);

  EXPECT_EQ(*ValueOf(owned, &OwnedContext::kOwnKey), 7);  // the owner shadows the parent
  EXPECT_EQ(*ValueOf(owned, &kParentKey), 1);
  EXPECT_EQ(*ValueOf(child, &kChildKey), 3);
  EXPECT_EQ(*ValueOf(child, &OwnedContext::kOwnKey), 7);
  EXPECT_EQ(*ValueOf(child, &kParentKey), 1);
  EXPECT_EQ(ValueOf(child, &kUnknownKeyForOwned), nullptr);
  // Two lookups on the owned context and three through the child; the child's own key was answered
  // before reaching the owner.
  EXPECT_EQ(owned->lookups.load(), 5);  // every lookup but the child's own key
  // The same answer at the same address each time.
  EXPECT_EQ(owned->Value(&OwnedContext::kOwnKey), child->Value(&OwnedContext::kOwnKey));
}

// Deriving from an owned context while its owner ends it: every child ends,
// with the owner's error, whether it attached before or after the end.
TEST(OwnedContextTest, ConcurrentDerivationDuringEnd) {
  for (int round = 0; round < 50; round++) {
    auto owned = std::make_shared<OwnedContext>(Background());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // One list per thread, so the threads can append without a lock.
    std::vector<std::vector<ContextPtr>> made(4);
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        for (int i = 0; i < 20; i++) {
          auto [c, cancel] = WithCancel(owned);
          // Keeping the context keeps its state alive after the cancel function goes out of scope;
          // a dropped state would unregister itself and leave nothing to check.
          made[t].push_back(c);
          made[t].push_back(WithValue(c, &OwnedContext::kOwnKey, i));
        }
      });
    }
    std::thread ender([&] {
      while (!go.load()) {
      }
      owned->EndOwned(OwnedContext::EndReason::kCanceled);
    });
    // Released only once every thread exists, so that deriving and ending overlap.
    go = true;
    for (auto& th : threads) th.join();
    ender.join();
    for (const auto& list : made) {
      for (const ContextPtr& c : list) {
        ASSERT_TRUE(c->WaitFor(5s));
        EXPECT_EQ(c->Err(), ErrCanceled());
      }
    }
  }
}

TEST(NotifyContextTest, SignalEndsTheWatchingContextsOnly) {
  auto [usr1, stop1] = NotifyContext(Background(), {SIGUSR1});
  auto [usr1b, stop1b] = NotifyContext(Background(), {SIGUSR1, SIGUSR2});
  auto [usr2, stop2] = NotifyContext(Background(), {SIGUSR2});
  EXPECT_FALSE(usr1->Err());

  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  EXPECT_TRUE(usr1->WaitFor(10s));
  EXPECT_TRUE(usr1b->WaitFor(10s));
  EXPECT_EQ(usr1->Err(), ErrCanceled());
  // Only the context watching both signals shares SIGUSR1 with the first one; this one must stay
  // live.
  EXPECT_FALSE(usr2->WaitFor(50ms));

  // A second signal is still caught while a context watches it.
  stop1();
  stop1();
  // The default action of SIGUSR1 kills the process, so merely getting past this line shows that
  // the other watcher still holds the signal.
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  std::this_thread::sleep_for(50ms);
  stop1b();

  // SIGUSR2 lost one of its two watchers just above and must still be caught for the remaining
  // one.
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  EXPECT_TRUE(usr2->WaitFor(10s));
  stop2();
}

TEST(NotifyContextTest, InterruptAndChildren) {
  auto [parent, cancel] = WithCancel(Background());
  auto [ctx, stop] = NotifyContext(parent, {SIGINT, SIGTERM});
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_TRUE(child->WaitFor(10s));
  EXPECT_EQ(child->Err(), ErrCanceled());
  // The signal ends the notify context and what is derived from it, not the context it was made
  // from.
  EXPECT_FALSE(parent->Err());
  stop();
  cancel();
  cancel_child();
}

TEST(NotifyContextTest, StopEndsTheContext) {
  auto [ctx, stop] = NotifyContext(Background(), {SIGUSR2});
  stop();
  // No signal was sent and nothing is awaited, so stopping must have ended the context by the time
  // it returns.
  EXPECT_EQ(ctx->Err(), ErrCanceled());
}

// Runs in the death test's child process. The exit codes tell the failures apart: 3 when the
// signal did not end the context, 4 when the process outlived the second one.
void CatchThenStopThenDie() {
  auto [ctx, stop] = NotifyContext(Background(), {SIGUSR1});
  kill(getpid(), SIGUSR1);
  if (!ctx->WaitFor(10s)) _exit(3);  // caught: the process lives on
  stop();
  kill(getpid(), SIGUSR1);  // default action: the process dies
  std::this_thread::sleep_for(10s);
  _exit(4);
}

TEST(NotifyContextDeathTest, StopRestoresTheDefaultAction) {
  // Passes only if the signal itself killed the process; either _exit above counts as a failure.
  EXPECT_EXIT(CatchThenStopThenDie(), testing::KilledBySignal(SIGUSR1), "");
}

}  // namespace
}  // namespace zb::platform
