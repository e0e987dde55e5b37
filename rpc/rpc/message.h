// Frames in memory and the pools that make them cheap: one cache of free
// message records and thirteen caches of free buffers, one per power-of-two
// size class from 1 KiB to 4 MiB. Each cache is a fixed ring of 300 slots
// with one lock for takers and one for givers; the trimmer drops a quarter
// of every ring each second, so memory taken by a burst flows back.
//
//   Message* m = msgalloc(n);       // m->buf has length n
//   ... fill m->buf ...
//   msgfree(m);                     // m is now nullptr
//
// A buffer is reference-counted: a writer that may still read a frame after
// a failed write keeps its own reference, and the frame's record detaches
// (drops) its reference instead of giving the buffer back. A buffer that is
// still shared is never pooled.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "rpc/rpc/payload.h"

namespace zb::rpc {

inline constexpr int kNumBufClasses = 13;
inline constexpr size_t kMinBufClass = 1024;
inline constexpr size_t kMaxBufClass = kMinBufClass << (kNumBufClasses - 1);  // 4 MiB
inline constexpr size_t kRingSlots = 300;

// Storage of one buffer: exactly `cap` bytes, never grown.
struct BufStorage {
  explicit BufStorage(size_t cap) : cap(cap), data(cap ? new uint8_t[cap] : nullptr) {}
  size_t cap;
  std::unique_ptr<uint8_t[]> data;
};

// A byte buffer with a length and a fixed capacity. Copies share the
// storage; a default one has no storage ("nil").
class Buf {
 public:
  Buf() = default;
  Buf(std::shared_ptr<BufStorage> s, size_t len) : s_(std::move(s)), len_(len) {}

  bool nil() const { return s_ == nullptr; }
  uint8_t* data() const { return s_ ? s_->data.get() + off_ : nullptr; }
  size_t size() const { return len_; }
  size_t capacity() const { return s_ ? s_->cap - off_ : 0; }
  // Bytes [off, off + len) of this buffer, sharing its storage; the slice's
  // capacity runs to the storage's end. A slice that does not start at the
  // storage's first byte is never pooled.
  Buf slice(size_t off, size_t len) const {
    Buf b = *this;
    b.off_ += off;
    b.len_ = len;
    return b;
  }
  // Where this buffer starts in its storage.
  size_t offset() const { return off_; }
  bool empty() const { return len_ == 0; }
  // Resizes within the capacity.
  void resize(size_t n) { len_ = n <= capacity() ? n : capacity(); }
  std::span<uint8_t> span() const { return {data(), len_}; }
  // Holders of the storage, this one included.
  long use_count() const { return s_.use_count(); }
  const std::shared_ptr<BufStorage>& storage() const { return s_; }
  void reset() {
    s_.reset();
    off_ = 0;
    len_ = 0;
  }

 private:
  std::shared_ptr<BufStorage> s_;
  size_t off_ = 0;
  size_t len_ = 0;
};

// One frame in memory.
struct Message {
  Buf buf;                             // the whole frame, from the pools
  Buf zbuf;                            // decompression buffer of a received frame
  std::span<uint8_t> hdr;              // header bytes inside buf
  std::span<uint8_t> pay;              // payload inside buf, or zbuf after decompression
  bool checksum = false;               // received with a verified checksum
  bool signed_ = false;                // (to be) signed
  bool encrypted = false;              // (to be) encrypted
  bool privacyBoosted = false;         // encrypted only by a privacy-boost policy
  std::span<uint8_t> delegationToken;  // behind the payload, or empty
  Payload hd;                          // what the call hooks see of the frame
  std::string payLog;                  // a sent frame's logged payload copy, behind hd.Pay

  // "message(0x...){buf(...),zbuf(...),...,hd={...}}".
  std::string String() const;
};

// Writes `name` and "(nil)", "(0x<addr>,<len>,<cap>)" or "(0,0,0)".
void fprintBytes(std::string& out, std::string_view name, const uint8_t* data, size_t len,
                 size_t cap, bool has_storage);

Message* msgalloc(size_t n);
// Gives the record and its buffers back; `m` becomes nullptr. Nothing of the
// record may be used afterwards.
void msgfree(Message*& m);
Buf bufalloc(size_t n);
// Gives the buffer back when it has a class capacity and nobody else holds
// it; `b` becomes nil either way.
void buffree(Buf& b);
// Moves m->buf into a buffer of at least `n` bytes of capacity, keeping its
// bytes and its length.
void bufrealloc(Message* m, size_t n);
// Drops a quarter of every ring: the buffer rings from class 0 to 12, then
// the record ring.
void bleed();

namespace internal {

// A fixed ring of 300 slots. Takers (pop, bleed) share one lock, givers
// (push) another; a giver writes its slot before it publishes the new write
// count, and a taker reads a slot only after it has seen that count.
template <class T>
class Ring {
 public:
  bool push(T item) {
    uint64_t w = write_.load(std::memory_order_acquire);
    uint64_t r = read_.load(std::memory_order_acquire);
    if (w - r >= kRingSlots) return false;
    std::lock_guard<std::mutex> l(wmu_);
    w = write_.load(std::memory_order_relaxed);
    r = read_.load(std::memory_order_acquire);
    if (w - r >= kRingSlots) return false;
    slots_[w % kRingSlots] = std::move(item);
    write_.store(w + 1, std::memory_order_release);
    return true;
  }
  // The oldest item, or an empty T.
  T pop() {
    uint64_t r = read_.load(std::memory_order_acquire);
    uint64_t w = write_.load(std::memory_order_acquire);
    if (r == w) return T();
    std::lock_guard<std::mutex> l(rmu_);
    r = read_.load(std::memory_order_relaxed);
    w = write_.load(std::memory_order_acquire);
    if (r == w) return T();
    T item = std::move(slots_[r % kRingSlots]);
    slots_[r % kRingSlots] = T();
    read_.store(r + 1, std::memory_order_release);
    return item;
  }
  void bleed() {
    if (read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> l(rmu_);
    uint64_t r = read_.load(std::memory_order_relaxed);
    uint64_t w = write_.load(std::memory_order_acquire);
    uint64_t k = (w - r) / 4;
    for (uint64_t i = 0; i < k; i++) Drop(slots_[(r + i) % kRingSlots]);
    read_.store(r + k, std::memory_order_release);
  }
  uint64_t size() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
  }

 private:
  static void Drop(T& slot);

  std::array<T, kRingSlots> slots_{};
  std::mutex rmu_;
  std::atomic<uint64_t> read_{0};
  std::mutex wmu_;
  std::atomic<uint64_t> write_{0};
};

template <>
inline void Ring<Message*>::Drop(Message*& slot) {
  delete slot;
  slot = nullptr;
}
template <>
inline void Ring<std::shared_ptr<BufStorage>>::Drop(std::shared_ptr<BufStorage>& slot) {
  slot.reset();
}

using msgRing = Ring<Message*>;
using bufRing = Ring<std::shared_ptr<BufStorage>>;

msgRing& MsgCache();
bufRing& BufCache(int cls);
// The class of a buffer capacity, or -1.
int ClassOf(size_t cap);
// Fills the size-class table; package start-up.
void InitClasses();
// Starts the trimmer; package start-up.
void StartBleeder();

}  // namespace internal

}  // namespace zb::rpc
