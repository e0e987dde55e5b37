// The containers that carry traffic between the RPC core's tasks:
//
//   activeMap      a connection's calls waiting for responses, by call id,
//                  in 101 shards so the reader and the callers rarely meet;
//   eventQueue     one call's unbounded queue of client events;
//   protoMessageQueue  a legacy streaming call's received messages;
//   writerList     a connection's frames waiting for the socket: the first
//                  writer into an empty queue starts a batch writer that
//                  writes every frame queued meanwhile, whole and in order.
//
// They are written over the values they hold, so that they stand apart from
// the call and event records.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"
#include "rpc/rpc/message.h"

namespace zb::rpc {

// Calls by id. `C` is a nullable reference (a pointer type) compared by
// identity.
template <class C>
class activeMap {
 public:
  static constexpr uint64_t kShards = 101;

  void add(uint64_t id, C call) {
    Shard& s = shard_[id % kShards];
    bool added;
    {
      std::lock_guard<std::mutex> l(s.mu);
      if (!s.m) s.m = std::make_unique<std::unordered_map<uint64_t, C>>();
      auto [it, inserted] = s.m->try_emplace(id, call);
      if (!inserted) it->second = std::move(call);
      added = inserted;
    }
    if (added) n_.fetch_add(1, std::memory_order_relaxed);
  }

  // Removes the entry only when it maps `id` to this very call.
  bool remove(uint64_t id, const C& call) {
    Shard& s = shard_[id % kShards];
    bool deleted = false;
    {
      std::lock_guard<std::mutex> l(s.mu);
      if (s.m) {
        auto it = s.m->find(id);
        if (it != s.m->end() && it->second == call) {
          s.m->erase(it);
          deleted = true;
        }
      }
    }
    if (deleted) n_.fetch_sub(1, std::memory_order_relaxed);
    return deleted;
  }

  C lookup(uint64_t id) {
    Shard& s = shard_[id % kShards];
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.m) return C();
    auto it = s.m->find(id);
    return it == s.m->end() ? C() : it->second;
  }

  // Every call, leaving the shards empty. A call added meanwhile to a shard
  // already visited stays.
  std::vector<C> moveOut() {
    std::vector<C> out;
    int32_t n = n_.load(std::memory_order_relaxed);
    out.reserve(n > 0 ? static_cast<size_t>(n) : 0);
    for (Shard& s : shard_) {
      std::lock_guard<std::mutex> l(s.mu);
      if (!s.m) continue;
      for (auto& [id, c] : *s.m) out.push_back(std::move(c));
      s.m->clear();
    }
    n_.fetch_sub(static_cast<int32_t>(out.size()), std::memory_order_relaxed);
    return out;
  }

  int32_t size() const { return n_.load(std::memory_order_relaxed); }

 private:
  struct Shard {
    std::mutex mu;
    std::unique_ptr<std::unordered_map<uint64_t, C>> m;
  };
  std::atomic<int32_t> n_{0};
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
  void push(E ev) {
    std::unique_lock<std::mutex> l(mu_);
    if (broken_) {
      l.unlock();
      freeEventFrame(ev);
      return;
    }
    q_.append(std::move(ev));
    cv_.notify_one();
  }
  // Blocks while the queue is empty.
  E pop() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !q_.empty(); });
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
};

// "timeout waiting to write": nothing of the packet was or will be written.
const platform::Error& ErrTimeoutWaitingToWrite();
// "timeout while writing": the packet may be partly or wholly on the wire.
const platform::Error& ErrTimeoutWhileWriting();

class writerList {
 public:
  writerList() = default;
  writerList(const writerList&) = delete;
  writerList& operator=(const writerList&) = delete;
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

  // Tests: how many batch-writer tasks were started.
  uint64_t batchesForTest() const { return batches_.load(); }

 private:
  struct writeTicket {
    std::shared_ptr<platform::Event> done;
    bool started = false;
    bool timeout = false;
    uint8_t refcnt = 0;
    Buf pkt;
    platform::Error err;
    platform::ContextPtr ctx;
    writeTicket* next = nullptr;
  };

  // Both with mu_ held; newTicket releases it while it allocates.
  writeTicket* newTicket(std::unique_lock<std::mutex>& l, Buf pkt);
  void unref(writeTicket* t);
  void writeBatch(frameWriter* writer);

  std::mutex mu_;
  writeTicket* head_ = nullptr;
  writeTicket* tail_ = nullptr;
  writeTicket* free_ = nullptr;
  std::atomic<uint64_t> batches_{0};
};

}  // namespace zb::rpc
