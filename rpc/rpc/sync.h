// The containers that carry traffic between the RPC core's tasks:
//
//   activeMap      a connection's calls waiting for responses, by call id,
//                  in 101 shards so the reader and the callers rarely meet;
//   eventQueue     one call's unbounded queue of client events;
//   protoMessageQueue  a legacy streaming call's received messages;
//   writerList     a connection's frames waiting for the socket: the first
//                  writer into an empty queue starts a batch that writes
//                  every frame queued meanwhile, whole and in order.
//
// They are written over the values they hold, so that they stand apart from
// the call and event records.
//
// How writerList keeps up with many writers on one socket. Starting a thread
// for every burst, and putting every waiter to sleep and waking it again,
// each cost more than the write itself, so:
//   - A caller that waits for nothing but its own write (no stop signal, a
//     context that never ends) and finds the queue empty writes the batch
//     on its own thread. After a bounded share of the others' frames it
//     hands the batch to the caller of the next frame when that caller,
//     too, can only wait, or else to a batch-writer thread.
//   - A caller that may give up, or only queues its frame, and finds the
//     queue empty first puts its frame on the wire without blocking (the
//     writer's TryWrite), so an idle connection's keep-alive, written from
//     the timer thread, wakes no other thread. When all of it goes, no
//     thread is woken; the frames queued meanwhile go on as after any
//     written head. What the socket did not take goes on with a batch
//     writer from where the try stopped, so the caller can still give up,
//     and a frame begun that way is finished even then.
//   - A caller that needs nothing of its frame once it is queued (a
//     unary call's request, which then waits for its answer, and the
//     server's one response to it) and that could only wait writes the
//     batch itself into an empty queue, as above, but behind a running
//     batch it leaves at once: at 64 callers on one connection the waits
//     for writes were most of the callers' wake-ups. Only a failed write
//     is told, on the batch writer's thread once the lock is free.
//   - Other batches (frames only queued behind others, the rest of a tried
//     frame) go to a process-wide set of batch-writer threads that stay a
//     while after a batch for the next one, so a busy connection starts no
//     thread per burst; a socket that blocks holds up only its own list.
//   - Frames queued while one is written go out together through the
//     writer's WriteFrames, one writev(2) where the writer offers it, each
//     frame whole and with its own result; a batch's first frame goes out
//     with whatever queued behind it by the time the batch starts. A batch
//     ends as soon as the queue is empty: a lone writer pays for nothing
//     but its own write.
//   - A waiter checks for its result for a few tens of microseconds before
//     it sleeps on a futex, so the batch writer rarely has to wake anyone; a
//     caller that can only wait gets its result on its own stack and never
//     takes the list's lock again. Tickets and their signals are reused.
//     Only a few waiters of a list spin at once: with dozens of callers the
//     spinning cost more CPU per call than the wake-ups it saved, and the
//     frames of the waiters past the first few are not written within the
//     spin anyway.
//   - While a batch runs, a caller that can only wait queues its frame on
//     its own stack with one compare-and-swap on the list's inbox, not under
//     the lock: eight callers woken together otherwise queue up on the lock
//     for microseconds. The batch writer moves the inbox to the queue, in
//     arrival order, under the lock; a batch ends only when it can swap the
//     empty inbox for "no batch", so no frame is left behind.
//   - The batch writer's own time between two writes is what the callers
//     wait for, so it signals nobody while it holds the lock, and of a
//     group's waiters only the first: each woken waiter wakes the next
//     (a signal moves a cache line another core spins on, some hundreds of
//     cycles apiece here). That halved the time between writes.
//   - Callers woken after a write come back only while the next write is
//     under way, so groups hold half the writers. After waking some, the
//     batch writer waits up to 2 us for as many new frames before it writes
//     (and before it ends the batch); a batch whose wait brought nothing
//     stops waiting. With eight writers groups grow from about 3.5 to 6
//     frames. Waiting did not pay while callers queued under the lock.
//   - Measured and dropped: handing the batch on after every group or every
//     4 or 8 frames instead of 32 (no steady difference); yielding while
//     spinning. A write(2) of a group costs some microseconds here, mostly
//     in the kernel, so what one writer can do for many is bounded by how
//     many frames a write carries.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/wordmutex.h"
#include "rpc/rpc/message.h"

namespace zb::rpc {

namespace internal {

// One shard's table from call id to call. The first `Inline` entries live
// in the table itself, beside the shard's lock, so that a shard holding a
// call or two is one cache line; more go to an array with open addressing
// and linear probing, which once grown allocates nothing per insert. Every
// id of a shard has the same remainder by `Stride`, the shard count, so the
// quotient is what gets hashed.
//
// Positions: below Inline an inline slot, from Inline on a slot of the
// array, npos none.
template <class C, uint64_t Stride, size_t Inline>
class idTable {
 public:
  static constexpr size_t npos = ~size_t(0);

  size_t find(uint64_t id) const {
    for (size_t i = 0; i < Inline; i++) {
      if ((iused_ >> i & 1) && iid_[i] == id) return i;
    }
    if (size_ == 0) return npos;
    for (size_t i = home(id); slots_[i].used; i = (i + 1) & mask_) {
      if (slots_[i].id == id) return Inline + i;
    }
    return npos;
  }
  C& at(size_t pos) { return pos < Inline ? icall_[pos] : slots_[pos - Inline].call; }

  // Adds `id`, which must be absent, holding `call`.
  void insert(uint64_t id, C call) {
    for (size_t i = 0; i < Inline; i++) {
      if (!(iused_ >> i & 1)) {
        iused_ |= uint8_t(1u << i);
        iid_[i] = id;
        icall_[i] = std::move(call);
        return;
      }
    }
    if ((size_t(size_) + 1) * 4 > cap() * 3) grow();
    size_t i = home(id);
    while (slots_[i].used) i = (i + 1) & mask_;
    slots_[i].used = true;
    slots_[i].id = id;
    slots_[i].call = std::move(call);
    size_++;
  }

  void erase(size_t pos) {
    if (pos < Inline) {
      iused_ &= uint8_t(~(1u << pos));
      icall_[pos] = C();
      return;
    }
    // Shift back the entries probed past the hole so that no lookup stops
    // short.
    size_t i = pos - Inline;
    for (size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      size_t k = home(slots_[j].id);
      // Entry j stays when its home lies cyclically in (i, j].
      if (i <= j ? (i < k && k <= j) : (i < k || k <= j)) continue;
      slots_[i].id = slots_[j].id;
      slots_[i].call = std::move(slots_[j].call);
      i = j;
    }
    slots_[i].used = false;
    slots_[i].call = C();
    size_--;
  }

  // Every entry in table order; the table is left empty, its array kept.
  template <class F>
  void drain(F&& f) {
    for (size_t i = 0; i < Inline; i++) {
      if (!(iused_ >> i & 1)) continue;
      f(std::move(icall_[i]));
      icall_[i] = C();
    }
    iused_ = 0;
    for (size_t i = 0; size_ > 0 && i < cap(); i++) {
      if (!slots_[i].used) continue;
      f(std::move(slots_[i].call));
      slots_[i].used = false;
      slots_[i].call = C();
      size_--;
    }
  }

 private:
  static_assert(Inline >= 1 && Inline <= 8);
  struct slot {
    uint64_t id = 0;
    C call{};
    bool used = false;
  };
  static constexpr uint32_t kFirstCap = 8;

  size_t cap() const { return slots_ ? size_t(mask_) + 1 : 0; }
  size_t home(uint64_t id) const {
    int shift = 64 - std::countr_zero(uint64_t(mask_) + 1);
    return static_cast<size_t>(((id / Stride) * 0x9E3779B97F4A7C15ull) >> shift);
  }
  void grow() {
    size_t ocap = cap();
    size_t ncap = ocap ? ocap * 2 : kFirstCap;
    std::unique_ptr<slot[]> old = std::move(slots_);
    slots_ = std::make_unique<slot[]>(ncap);
    mask_ = static_cast<uint32_t>(ncap - 1);
    for (size_t i = 0; i < ocap; i++) {
      if (!old[i].used) continue;
      size_t j = home(old[i].id);
      while (slots_[j].used) j = (j + 1) & mask_;
      slots_[j].used = true;
      slots_[j].id = old[i].id;
      slots_[j].call = std::move(old[i].call);
    }
  }

  uint64_t iid_[Inline]{};
  C icall_[Inline]{};
  uint8_t iused_ = 0;
  uint32_t mask_ = 0;
  uint32_t size_ = 0;
  std::unique_ptr<slot[]> slots_;  // made when the inline slots overflow
};

}  // namespace internal

// Calls by id. `C` is a nullable reference (a pointer type) compared by
// identity. A shard is one cache line of its own: a one-word lock, its
// count and its first calls, so that callers on different shards share no
// line and an operation on a lightly loaded shard touches one line; the
// map's size is the sum of the counts.
template <class C>
class activeMap {
 public:
  static constexpr uint64_t kShards = 101;

  void add(uint64_t id, C call) {
    Shard& s = shard_[id % kShards];
    std::lock_guard<platform::WordMutex> l(s.mu);
    size_t i = s.m.find(id);
    if (i != s.m.npos) {
      s.m.at(i) = std::move(call);
      return;
    }
    s.m.insert(id, std::move(call));
    s.n.store(s.n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Removes the entry only when it maps `id` to this very call.
  bool remove(uint64_t id, const C& call) {
    Shard& s = shard_[id % kShards];
    std::lock_guard<platform::WordMutex> l(s.mu);
    size_t i = s.m.find(id);
    if (i == s.m.npos || !(s.m.at(i) == call)) return false;
    s.m.erase(i);
    s.n.store(s.n.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return true;
  }

  C lookup(uint64_t id) {
    Shard& s = shard_[id % kShards];
    std::lock_guard<platform::WordMutex> l(s.mu);
    size_t i = s.m.find(id);
    return i == s.m.npos ? C() : s.m.at(i);
  }

  // Every call, leaving the shards empty. A call added meanwhile to a shard
  // already visited stays.
  std::vector<C> moveOut() {
    std::vector<C> out;
    out.reserve(static_cast<size_t>(size()));
    for (Shard& s : shard_) {
      std::lock_guard<platform::WordMutex> l(s.mu);
      s.m.drain([&](C&& c) { out.push_back(std::move(c)); });
      s.n.store(0, std::memory_order_relaxed);
    }
    return out;
  }

  // Entries over all shards; read without the locks, so it may briefly lag
  // the tables.
  int32_t size() const {
    int32_t n = 0;
    for (const Shard& s : shard_) n += s.n.load(std::memory_order_relaxed);
    return n;
  }

 private:
  // As many calls inline as fit one cache line with the lock and the count.
  static constexpr size_t kInline = std::max<size_t>(1, (64 - 32) / (sizeof(uint64_t) + sizeof(C)));
  struct alignas(64) Shard {
    platform::WordMutex mu;
    std::atomic<int32_t> n{0};  // written under mu
    internal::idTable<C, kShards, kInline> m;
  };
  Shard shard_[kShards];
};

namespace internal {

// An unbounded single-consumer FIFO that reuses its storage once drained
// and moves the unread entries to new storage only when full.
template <class T>
class fifo {
 public:
  // Appends; false when the storage moved.
  bool append(T v) {
    if (list_.size() < list_.capacity()) {
      list_.push_back(std::move(v));
      return true;
    }
    std::vector<T> grown;
    grown.reserve((list_.size() - read_ + 1) * 2);
    for (size_t i = read_; i < list_.size(); i++) grown.push_back(std::move(list_[i]));
    grown.push_back(std::move(v));
    list_ = std::move(grown);
    read_ = 0;
    return false;
  }
  bool empty() const { return read_ == list_.size(); }
  T take() {
    T v = std::move(list_[read_]);
    list_[read_] = T();
    read_++;
    if (read_ == list_.size()) {
      list_.clear();
      read_ = 0;
    }
    return v;
  }
  std::vector<T>& list() { return list_; }
  size_t& read() { return read_; }
  const T* storage() const { return list_.data(); }

 private:
  std::vector<T> list_;
  size_t read_ = 0;
};

}  // namespace internal

// A call's client events. `E` is a nullable reference to an event; a free
// function `freeEventFrame(E&)`, found by argument-dependent lookup, gives
// an event's frame message back to the pools when the event is dropped.
template <class E>
class eventQueue {
 public:
  // The pusher holds a reference to the queue (through its call) for the
  // whole push, so the signal after the lock is released never outlives it.
  void push(E ev) {
    std::unique_lock<std::mutex> l(mu_);
    if (broken_) {
      l.unlock();
      freeEventFrame(ev);
      return;
    }
    q_.append(std::move(ev));
    const bool wake = sleepers_ > 0;
    l.unlock();
    // Signalled without the lock, so that the woken caller does not wake
    // only to wait for the lock this thread still holds; and only when one
    // sleeps.
    if (wake) cv_.notify_one();
  }
  // Blocks while the queue is empty.
  E pop() {
    std::unique_lock<std::mutex> l(mu_);
    while (q_.empty()) {
      ++sleepers_;
      cv_.wait(l);
      --sleepers_;
    }
    return q_.take();
  }
  // Breaks the queue for good and gives back the frames of the unread
  // events; later pushes give theirs back at once.
  static void clear(eventQueue* q) {
    if (!q) return;
    std::vector<E> list;
    size_t read;
    {
      std::lock_guard<std::mutex> l(q->mu_);
      q->broken_ = true;
      list = std::move(q->q_.list());
      read = q->q_.read();
      q->q_.list().clear();
      q->q_.read() = 0;
    }
    for (size_t i = read; i < list.size(); i++) freeEventFrame(list[i]);
  }
  void clear() { clear(this); }

  // Tests: the first slot of the storage in use.
  const E* storageForTest() {
    std::lock_guard<std::mutex> l(mu_);
    return q_.storage();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  internal::fifo<E> q_;
  bool broken_ = false;
  int sleepers_ = 0;  // consumers waiting on cv_
};

// Received stream messages of a legacy streaming call; an empty reference
// marks the end of the stream for its consumer.
template <class M>
class protoMessageQueue {
 public:
  void push(M m) {
    std::lock_guard<std::mutex> l(mu_);
    q_.append(std::move(m));
    cv_.notify_one();
  }
  M pop() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !q_.empty(); });
    return q_.take();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  internal::fifo<M> q_;
};

// The socket side of a connection: one call writes one whole frame.
class frameWriter {
 public:
  virtual ~frameWriter() = default;
  virtual platform::Error Write(std::span<const uint8_t> frame) = 0;
  // Writes whole frames in order and returns how many went out whole and,
  // when not all did, the error of the first that did not (which may have
  // gone out in part). A writer that can put several frames on the wire
  // with one system call (writev) does so here; by default each goes
  // through Write.
  virtual std::pair<size_t, platform::Error> WriteFrames(
      std::span<const std::span<const uint8_t>> frames);
  // Puts as much of `frame` on the wire as goes without blocking: how many
  // bytes went and, when the socket failed, why. By default nothing goes,
  // and the frame waits for a batch writer.
  virtual std::pair<size_t, platform::Error> TryWrite(std::span<const uint8_t> frame) {
    (void)frame;
    return {0, platform::Error()};
  }
};

// "timeout waiting to write": nothing of the packet was or will be written.
const platform::Error& ErrTimeoutWaitingToWrite();
// "timeout while writing": the packet may be partly or wholly on the wire.
const platform::Error& ErrTimeoutWhileWriting();

// Where the failed write of a frame whose caller did not wait for it is
// told: tell(owner, arg, err).
struct detachedFailure {
  void (*tell)(const std::shared_ptr<void>& owner, void* arg, platform::Error err) = nullptr;
  std::shared_ptr<void> owner;  // kept alive until the frame is done with
  void* arg = nullptr;
  explicit operator bool() const { return tell != nullptr; }
};

class writerList {
 public:
  writerList() = default;
  writerList(const writerList&) = delete;
  writerList& operator=(const writerList&) = delete;
  // Waits for a running batch to end.
  ~writerList();

  // Queues `pkt` and, unless `enqueueOnly`, waits for the first of its
  // write, the end of `ctx` and `stop`. The writer must outlive the batch.
  platform::Error write(const platform::ContextPtr& ctx, frameWriter* writer, Buf pkt,
                        const platform::Event* stop, bool enqueueOnly);
  platform::Error Write(const platform::ContextPtr& ctx, frameWriter* writer, Buf pkt,
                        const platform::Event* stop) {
    return write(ctx, writer, std::move(pkt), stop, false);
  }
  platform::Error EnqueueWrite(frameWriter* writer, Buf pkt) {
    return write(platform::Background(), writer, std::move(pkt), nullptr, true);
  }
  // For a caller that has nothing to wait for but its frame's write: when
  // the write could only be waited for (`ctx` endless, no `stop`), a frame
  // behind a running batch is queued and the call returns at once with
  // `queued` true. The list then holds `pkt`, whose storage nobody else may
  // hold, and gives it back to the pools once written; a failed write
  // goes to `failed`, on the batch writer's thread with no lock of the list
  // held. Otherwise as Write, `queued` false and `failed` unused.
  platform::Error WriteDetached(const platform::ContextPtr& ctx, frameWriter* writer, Buf pkt,
                                const platform::Event* stop, bool* queued,
                                detachedFailure failed = {});

  // Whether nothing but the write itself can end a caller's wait: no stop
  // signal, and a context that never ends.
  static bool OnlyWaits(const platform::ContextPtr& ctx, const platform::Event* stop) {
    return stop == nullptr && endless(ctx);
  }

  // Tests: how many batches were started, including those handed on.
  uint64_t batchesForTest() const { return batches_.load(); }
  // Tests: how many frames were ever queued.
  uint64_t queuedForTest() const { return queued_.load(std::memory_order_relaxed); }

 private:
  // A caller that waits for nothing but its write waits here, on its own
  // stack, for its result or for the batch.
  struct waiter {
    static constexpr uint32_t kWaiting = 0;
    static constexpr uint32_t kSleeping = 1;
    static constexpr uint32_t kWritten = 2;   // err holds the result
    static constexpr uint32_t kPromoted = 3;  // write the batch from this frame on
    std::atomic<uint32_t> state{kWaiting};
    platform::Error err;
    waiter* chain = nullptr;
  };
  // The state the waiter was moved to.
  uint32_t awaitTurn(waiter& w);
  // With mu_ released: the result of the waiter's frame, once written, or
  // of the batch it is handed.
  platform::Error waitForWrite(waiter& w, frameWriter* writer);
  static void signal(waiter* w, uint32_t state);

  struct writeTicket {
    std::optional<platform::Event> done;  // made anew for each caller that may give up
    std::atomic<bool> fired{false};       // done has fired; for waiters that spin
    bool started = false;
    bool timeout = false;
    bool canWrite = false;  // its caller waits for nothing but the write
    uint8_t refcnt = 0;
    size_t off = 0;  // bytes its caller already put on the wire itself
    Buf pkt;
    platform::Error err;
    platform::ContextPtr ctx;
    writeTicket* next = nullptr;
    waiter* w = nullptr;   // where a caller that can write waits
    bool onStack = false;  // its caller's own, never counted or freed
    // A queued frame whose caller did not wait: where its failure goes.
    // Taken out under the lock and run or dropped without it, since it may
    // hold the last reference to its caller's call.
    detachedFailure failed;
    // Its buffer is the list's alone: back to the pools once written.
    bool pool = false;
  };

  // The background context, or none: one that never ends.
  static bool endless(const platform::ContextPtr& ctx);

  // Both with mu_ held; newTicket releases it while it allocates.
  writeTicket* newTicket(std::unique_lock<platform::WordMutex>& l, Buf pkt, bool mayGiveUp);
  // With mu_ held: queues `t` at the tail with the caller's and the queue's
  // references; true when it heads a new batch, which is counted.
  bool link(writeTicket* t);
  void unref(writeTicket* t);
  // With mu_ held while a batch runs: moves the frames queued without the
  // lock to the queue's tail.
  void drainInbox();
  // With mu_ held and the head written: false when frames are queued behind
  // it, else the batch ends (head_ null).
  bool endBatch();
  // Writes the batch from the head on, with mu_ held but for the writes,
  // until the queue is empty or, past `limit` frames (none when negative),
  // it hands the batch on; the head stays, written, as the batch's marker
  // until the queue empties. Returns with mu_ released and, for `ownHead`,
  // the head's result, its caller's reference dropped.
  platform::Error writeBatch(std::unique_lock<platform::WordMutex>& l, frameWriter* writer,
                             int limit, bool ownHead);
  // The caller of the head writes the batch; then its own result, with mu_
  // released.
  platform::Error writeOwnBatch(std::unique_lock<platform::WordMutex>& l, frameWriter* writer);
  // The caller of `t`, its head, which may give up, tries its frame without
  // blocking; true when the frame is done with (its result in `err`), false
  // when a batch writer has it (with what the try put out).
  bool tryOwnFrame(std::unique_lock<platform::WordMutex>& l, writeTicket* t, frameWriter* writer,
                   platform::Error& err);
  // Hands the batch to a batch-writer thread.
  void startBatchWriter(frameWriter* writer);
  // With mu_ held and the head written, the frames behind it go on with the
  // next frame's caller when it can write, else with a batch writer.
  // Gives the waiter to promote, to be signalled once mu_ is released.
  waiter* handOn(frameWriter* writer);
  // A detached frame's end, run once the list's lock is released.
  struct detachedEnd {
    detachedFailure failed;
    platform::Error err;
  };
  // Records the result and fires done, with mu_ held; a waiter on its own
  // stack is added to `woken`, to be signalled once mu_ is released, and a
  // detached frame's end to `ends`.
  void finish(writeTicket* t, platform::Error err, waiter** woken, size_t& nwoken,
              std::vector<detachedEnd>& ends);

  platform::WordMutex mu_;
  std::condition_variable_any idle_;  // the queue emptied
  bool closing_ = false;              // the destructor waits on idle_
  writeTicket* head_ = nullptr;
  writeTicket* tail_ = nullptr;
  writeTicket* free_ = nullptr;
  // Null while no batch runs; else frames queued without mu_, last first,
  // ending in &activeMark_.
  std::atomic<writeTicket*> inbox_{nullptr};
  writeTicket activeMark_;
  std::atomic<uint64_t> batches_{0};
  // Written under mu_; a batch waiting for more frames watches it without.
  std::atomic<uint64_t> queued_{0};
  // Waiters spinning for their result now; past a few, the rest sleep at
  // once.
  std::atomic<int> spinning_{0};
};

}  // namespace zb::rpc
