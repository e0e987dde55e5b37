#include "rpc/rpc/sync.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "platform/threads.h"

namespace zb::rpc {

const platform::Error& ErrTimeoutWaitingToWrite() {
  static const platform::Error* e =
      new platform::Error(platform::NewError("timeout waiting to write"));
  return *e;
}

const platform::Error& ErrTimeoutWhileWriting() {
  static const platform::Error* e =
      new platform::Error(platform::NewError("timeout while writing"));
  return *e;
}

namespace {

// Frames a caller that writes its own batch writes for the others before it
// hands the rest to a batch writer, so that its wait stays bounded.
constexpr int kCallerBatchLimit = 32;
// How long a batch writer that has just woken callers waits for them to
// come back with their next frames before it writes what it has. Callers
// that write in a loop are back within this, and the group then holds a
// frame of nearly every writer instead of half of them; a batch gives up
// waiting after the first wait that brought nothing.
constexpr auto kGatherFor = std::chrono::microseconds(2);

// Frames one system call of a vectored writer carries at most.
constexpr size_t kMaxGroup = 64;

// How long a waiter checks for its frame before it sleeps: a frame behind a
// few others is usually written within this, and a waiter that is still
// awake costs the batch writer no wake-up, which on a virtual machine costs
// far more than the write itself (with 3 us here, eight writers reached a
// tenth of the frames per second they reach with 50).
constexpr auto kSpinFor = std::chrono::microseconds(50);

// Waiters of one list that spin at once; the others sleep at once.
constexpr int kMaxSpinning = 1;

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins while `a` holds `v`, for at most kSpinFor; gives the value last
// seen.
template <class T>
T spinWhile(const std::atomic<T>& a, T v) {
  auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < 32; i++) {
      T s = a.load(std::memory_order_acquire);
      if (s != v) return s;
      Relax();
    }
    if (std::chrono::steady_clock::now() >= until) return a.load(std::memory_order_acquire);
  }
}

}  // namespace

writerList::~writerList() {
  std::unique_lock<platform::WordMutex> l(mu_);
  closing_ = true;
  idle_.wait(l, [&] { return head_ == nullptr; });
  while (free_) {
    writeTicket* t = free_;
    free_ = t->next;
    delete t;
  }
}

writerList::writeTicket* writerList::newTicket(std::unique_lock<platform::WordMutex>& l, Buf pkt,
                                               bool mayGiveUp) {
  writeTicket* t = free_;
  if (t) {
    free_ = t->next;
    t->next = nullptr;
  } else {
    l.unlock();
    t = new writeTicket;
    l.lock();
  }
  // Only a caller that may give up waits on done, in a select; the others
  // wait on their own stacks or not at all.
  if (mayGiveUp) t->done.emplace();
  t->pkt = std::move(pkt);
  return t;
}

bool writerList::endless(const platform::ContextPtr& ctx) {
  static const platform::Context* const background = platform::Background().get();
  return !ctx || ctx.get() == background;
}

bool writerList::link(writeTicket* t) {
  t->refcnt += 2;
  if (tail_) {
    tail_->next = t;
  } else {
    head_ = t;
    inbox_.store(&activeMark_, std::memory_order_release);
  }
  tail_ = t;
  queued_.fetch_add(1, std::memory_order_relaxed);
  if (head_ != t) return false;
  batches_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void writerList::drainInbox() {
  if (inbox_.load(std::memory_order_relaxed) == &activeMark_) return;
  writeTicket* got = inbox_.exchange(&activeMark_, std::memory_order_acq_rel);
  // Pushed last first: reversed, they queue in the order they came.
  writeTicket* first = nullptr;
  writeTicket* last = nullptr;
  while (got != &activeMark_) {
    writeTicket* next = got->next;
    got->next = first;
    if (!first) last = got;
    first = got;
    got = next;
  }
  if (!first) return;
  tail_->next = first;
  tail_ = last;
}

bool writerList::endBatch() {
  drainInbox();
  if (head_->next) return false;
  writeTicket* mark = &activeMark_;
  if (!inbox_.compare_exchange_strong(mark, nullptr, std::memory_order_acq_rel)) {
    drainInbox();
    return false;
  }
  head_ = tail_ = nullptr;
  return true;
}

void writerList::unref(writeTicket* t) {
  if (t->onStack) return;
  if (--t->refcnt > 0) return;
  t->done.reset();
  t->fired.store(false, std::memory_order_relaxed);
  t->pkt.reset();
  t->err = platform::Error();
  t->ctx.reset();
  t->started = false;
  t->off = 0;
  t->timeout = false;
  t->canWrite = false;
  t->w = nullptr;
  t->failed = {};
  t->pool = false;
  t->next = free_;
  free_ = t;
}

uint32_t writerList::awaitTurn(waiter& w) {
  if (spinning_.fetch_add(1, std::memory_order_relaxed) < kMaxSpinning) {
    const uint32_t s = spinWhile(w.state, waiter::kWaiting);
    spinning_.fetch_sub(1, std::memory_order_relaxed);
    if (s != waiter::kWaiting) return s;
  } else {
    spinning_.fetch_sub(1, std::memory_order_relaxed);
  }
  uint32_t s = waiter::kWaiting;
  if (w.state.compare_exchange_strong(s, waiter::kSleeping, std::memory_order_acquire))
    s = waiter::kSleeping;
  while (s == waiter::kSleeping) {
    w.state.wait(waiter::kSleeping, std::memory_order_acquire);
    s = w.state.load(std::memory_order_acquire);
  }
  return s;
}

platform::Error writerList::waitForWrite(waiter& w, frameWriter* writer) {
  if (awaitTurn(w) == waiter::kPromoted) {
    std::unique_lock<platform::WordMutex> l(mu_);
    return writeOwnBatch(l, writer);
  }
  // The batch writer woke only the first of its group's waiters; each
  // wakes the next, off the batch writer's path.
  if (w.chain) signal(w.chain, waiter::kWritten);
  return std::move(w.err);
}

void writerList::signal(waiter* w, uint32_t state) {
  // Once the state has moved, the waiter may return and its frame be gone:
  // only a sleeper, which cannot have returned yet, is woken, and the wake
  // touches nothing but the futex on its address.
  if (w->state.exchange(state, std::memory_order_acq_rel) == waiter::kSleeping)
    w->state.notify_one();
}

void writerList::finish(writeTicket* t, platform::Error err, waiter** woken, size_t& nwoken,
                        std::vector<detachedEnd>& ends) {
  if (t->failed) {
    if (ends.capacity() == 0) ends.reserve(kMaxGroup);
    ends.push_back({std::move(t->failed), std::move(err)});
    t->failed = {};
    t->fired.store(true, std::memory_order_release);
    return;
  }
  if (waiter* w = t->w) {
    t->w = nullptr;
    w->err = std::move(err);
    unref(t);  // the caller's reference
    woken[nwoken++] = w;
    return;
  }
  t->err = std::move(err);
  t->fired.store(true, std::memory_order_release);
  if (t->done) t->done->Notify();
}

platform::Error writerList::WriteDetached(const platform::ContextPtr& ctx, frameWriter* writer,
                                          Buf pkt, const platform::Event* stop, bool* queued,
                                          detachedFailure failed) {
  *queued = false;
  if (pkt.empty() || !OnlyWaits(ctx, stop)) return write(ctx, writer, std::move(pkt), stop, false);
  std::unique_lock<platform::WordMutex> l(mu_);
  writeTicket* t = newTicket(l, std::move(pkt), false);
  t->pool = true;
  // Into an empty queue it is written here, as by a caller that can only
  // wait, with whatever queues behind it.
  if (link(t)) return writeOwnBatch(l, writer);
  // Behind a running batch: the batch writes it, and only a failure is
  // told. Waiting for the result would cost this caller a spin or a sleep
  // and the batch writer a wake-up, for what is nearly always success.
  t->failed = std::move(failed);
  unref(t);
  *queued = true;
  return platform::Error();
}

platform::Error writerList::write(const platform::ContextPtr& ctx, frameWriter* writer, Buf pkt,
                                  const platform::Event* stop, bool enqueueOnly) {
  if (pkt.empty()) return platform::Error();
  if ((stop && stop->Notified()) || (ctx && ctx->Done())) return ErrTimeoutWaitingToWrite();
  // Nothing but the write itself can end this caller's wait, so it may as
  // well write batches itself.
  const bool canWrite = !enqueueOnly && OnlyWaits(ctx, stop);

  if (canWrite) {
    // While a batch runs, a caller that can only wait queues its frame, on
    // its own stack, without the lock.
    writeTicket* old = inbox_.load(std::memory_order_acquire);
    if (old != nullptr) {
      writeTicket st;
      waiter w;
      st.onStack = true;
      st.canWrite = true;
      st.pkt = std::move(pkt);
      st.w = &w;
      for (;;) {
        st.next = old;
        if (inbox_.compare_exchange_weak(old, &st, std::memory_order_release,
                                         std::memory_order_acquire))
          break;
        if (old == nullptr) {
          pkt = std::move(st.pkt);
          break;
        }
      }
      if (old != nullptr) {
        queued_.fetch_add(1, std::memory_order_relaxed);
        return waitForWrite(w, writer);
      }
    }
  }

  std::unique_lock<platform::WordMutex> l(mu_);
  writeTicket* t = newTicket(l, std::move(pkt), !canWrite && !enqueueOnly);
  // The background context tags nothing, and copying the one shared
  // reference to it would make every caller meet on its count.
  if (!endless(ctx)) t->ctx = ctx;
  t->canWrite = canWrite;
  if (link(t)) {
    if (canWrite) return writeOwnBatch(l, writer);
    // An enqueued frame, too, first goes straight to the socket without
    // blocking: a lone keep-alive or cancel then wakes no batch writer.
    platform::Error err;
    if (tryOwnFrame(l, t, writer, err)) return enqueueOnly ? platform::Error() : err;
  }
  if (enqueueOnly) {
    unref(t);
    return platform::Error();
  }
  if (canWrite) {
    // The batch writer hands the result to this frame, on the caller's
    // stack, and drops the caller's reference itself: the caller meets the
    // lock again only when it is handed the batch.
    waiter w;
    t->w = &w;
    l.unlock();
    return waitForWrite(w, writer);
  }
  l.unlock();

  bool fired = spinWhile(t->fired, false);
  if (!fired) {
    platform::Select sel;
    sel.Notified(*t->done, [&] { fired = true; });
    if (ctx) sel.Done(ctx);
    if (stop) sel.Notified(*stop);
    sel.Run();
  }

  l.lock();
  if (fired) {
    platform::Error err = t->err;
    unref(t);
    return err;
  }
  t->timeout = true;
  bool started = t->started;
  // A frame already partly on the wire must still go out whole, or the
  // stream would be torn; the batch writer finishes it for nobody.
  if (!started) t->pkt.reset();
  unref(t);
  return started ? ErrTimeoutWhileWriting() : ErrTimeoutWaitingToWrite();
}

platform::Error writerList::writeOwnBatch(std::unique_lock<platform::WordMutex>& l,
                                          frameWriter* writer) {
  return writeBatch(l, writer, kCallerBatchLimit, true);
}

bool writerList::tryOwnFrame(std::unique_lock<platform::WordMutex>& l, writeTicket* t,
                             frameWriter* writer, platform::Error& err) {
  // As the head, the frame is this caller's alone until a batch writer is
  // started: the callers queueing meanwhile touch only the links.
  const std::span<const uint8_t> frame = t->pkt.span();
  l.unlock();
  auto [n, tryErr] = writer->TryWrite(frame);
  l.lock();
  if (!tryErr && n < frame.size()) {
    // The socket is full: a batch writer goes on from where the try
    // stopped, and this caller can still give up meanwhile.
    t->started = n > 0;
    t->off = n;
    startBatchWriter(writer);
    return false;
  }
  err = std::move(tryErr);
  t->pkt.reset();
  waiter* promoted = nullptr;
  if (!endBatch()) {
    promoted = handOn(writer);
  } else {
    unref(t);  // the queue's reference
    if (closing_) idle_.notify_all();
  }
  unref(t);
  l.unlock();
  if (promoted) signal(promoted, waiter::kPromoted);
  return true;
}

writerList::waiter* writerList::handOn(frameWriter* writer) {
  writeTicket* head = head_;
  writeTicket* next = head->next;
  // The written head may live on a caller's stack that is about to go: the
  // next frame becomes the head either way.
  head_ = next;
  unref(head);
  if (!next->canWrite) {
    startBatchWriter(writer);
    return nullptr;
  }
  batches_.fetch_add(1, std::memory_order_relaxed);
  waiter* w = next->w;
  next->w = nullptr;  // it writes its own frame
  return w;
}

void writerList::startBatchWriter(frameWriter* writer) {
  // Batch writers come from the process's lingering threads, so a busy
  // connection pays for no thread per burst, and a socket that blocks holds
  // up only its own list.
  platform::ProcessThreads().Run([this, writer] {
    std::unique_lock<platform::WordMutex> l(mu_);
    writeBatch(l, writer, -1, false);
  });
}

platform::Error writerList::writeBatch(std::unique_lock<platform::WordMutex>& l,
                                       frameWriter* writer, int limit, bool ownHead) {
  writeTicket* head = head_;
  // The frames queued meanwhile go out together, whole and in queue order.
  writeTicket* group[kMaxGroup];
  Buf pkts[kMaxGroup];
  std::span<const uint8_t> frames[kMaxGroup];
  waiter* woken[kMaxGroup];
  size_t nwoken = 0;
  // Detached frames' ends, told and dropped with the lock released.
  std::vector<detachedEnd> ends;
  auto endDetached = [&] {
    for (detachedEnd& e : ends) {
      if (e.err) e.failed.tell(e.failed.owner, e.failed.arg, std::move(e.err));
    }
    ends.clear();
  };
  // Each signal moves a line another core is spinning on, so the batch
  // writer signals only the first waiter of a group and each passes it on.
  auto wakeAll = [&] {
    if (nwoken == 0) return;
    for (size_t i = 0; i + 1 < nwoken; i++) woken[i]->chain = woken[i + 1];
    signal(woken[0], waiter::kWritten);
    nwoken = 0;
  };
  int written = 0;
  // The head goes out in one system call with whatever queued behind it.
  bool takeHead = true;
  // Takes the queued frames after those already in the group, with mu_ held.
  size_t n = 0;
  auto take = [&] {
    drainInbox();
    while (head->next && n < kMaxGroup) {
      writeTicket* t = head->next;
      head->next = t->next;
      if (tail_ == t) tail_ = head;
      pkts[n] = std::move(t->pkt);
      t->pkt.reset();
      if (t->timeout) {
        // Its caller gave up while it was queued: never written.
        pkts[n].reset();
        unref(t);
        continue;
      }
      t->started = true;
      group[n] = t;
      frames[n] = pkts[n].span();
      n++;
    }
  };
  // Spins until the `released` callers may all have queued again since the
  // count was `taken`, or kGatherFor is over; whether any frame came.
  bool gathering = true;
  auto gather = [&](uint64_t taken, size_t released) {
    auto until = std::chrono::steady_clock::now() + kGatherFor;
    for (int i = 0;; i++) {
      if (queued_.load(std::memory_order_relaxed) - taken >= released) return true;
      Relax();
      if ((i & 15) == 15 && std::chrono::steady_clock::now() >= until) {
        gathering = queued_.load(std::memory_order_relaxed) != taken;
        return gathering;
      }
    }
  };
  for (;;) {
    if (!takeHead) {
      drainInbox();
      if (!head->next && nwoken > 0 && gathering) {
        const uint64_t taken = queued_.load(std::memory_order_relaxed);
        const size_t released = nwoken;
        l.unlock();
        wakeAll();
        gather(taken, released);
        l.lock();
      }
      if (endBatch()) break;
    }
    if (limit >= 0 && written >= limit) {
      // A caller writing for the others has done its share. The next
      // frame's caller takes over when it can write, which costs nothing
      // while it is still awake; otherwise a batch writer goes on.
      platform::Error own;
      if (ownHead) {
        own = std::move(head->err);
        unref(head);  // the caller's reference; handOn drops the queue's
      }
      waiter* promoted = handOn(writer);
      l.unlock();
      wakeAll();
      if (promoted) signal(promoted, waiter::kPromoted);
      endDetached();
      return own;
    }
    n = 0;
    if (takeHead) {
      takeHead = false;
      pkts[0] = std::move(head->pkt);
      head->pkt.reset();
      // A head its caller began without blocking is finished even when that
      // caller has given up since.
      if (!head->timeout || head->started) {
        head->started = true;
        group[0] = head;
        frames[0] = pkts[0].span().subspan(head->off);
        n = 1;
      } else {
        pkts[0].reset();
      }
    }
    take();
    // The previous group's callers are woken once the lock is free again.
    const uint64_t taken = queued_.load(std::memory_order_relaxed);
    const size_t released = nwoken;
    l.unlock();
    wakeAll();
    endDetached();
    if (released > 0 && n < kMaxGroup && gathering && gather(taken, released)) {
      l.lock();
      take();
      l.unlock();
    }
    // A failed frame gets its own error and the ones after it are still
    // written.
    if (n == 0) l.lock();
    for (size_t done = 0; done < n;) {
      size_t whole;
      platform::Error err;
      if (n - done == 1) {
        err = writer->Write(frames[done]);
        whole = err ? 0 : 1;
      } else {
        std::tie(whole, err) =
            writer->WriteFrames(std::span<const std::span<const uint8_t>>(frames + done, n - done));
      }
      l.lock();
      size_t end = done + std::min(whole, n - done);
      for (; done < end; done++) {
        if (!group[done]->timeout) finish(group[done], platform::Error(), woken, nwoken, ends);
      }
      // A writer that stops short must say why; one that does not must
      // not leave its frame waiting for ever.
      if (done < n && !err) err = platform::ErrShortWrite();
      if (done < n) {
        if (!group[done]->timeout) finish(group[done], std::move(err), woken, nwoken, ends);
        done++;
      }
      if (done < n) l.unlock();
    }
    for (size_t i = 0; i < n; i++) {
      if (group[i]->pool) {
        Buf whole(pkts[i].release(), 0);
        buffree(whole);
      } else {
        pkts[i].reset();
      }
      // The head stays queued, as the batch's marker, until the end.
      if (group[i] != head) unref(group[i]);
    }
    written += static_cast<int>(n);
  }
  platform::Error own;
  if (ownHead) {
    own = std::move(head->err);
    unref(head);
  }
  unref(head);
  // Only a list being destroyed waits for its batch to end.
  if (closing_) idle_.notify_all();
  l.unlock();
  // The list may be gone from here on: only the waiters and the detached
  // frames' callers are touched.
  wakeAll();
  endDetached();
  return own;
}

std::pair<size_t, platform::Error> frameWriter::WriteFrames(
    std::span<const std::span<const uint8_t>> frames) {
  for (size_t i = 0; i < frames.size(); i++) {
    if (platform::Error err = Write(frames[i])) return {i, std::move(err)};
  }
  return {frames.size(), platform::Error()};
}

}  // namespace zb::rpc
