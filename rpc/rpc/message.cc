#include "rpc/rpc/message.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "base/log/log.h"
#include "platform/fmt.h"

namespace zb::rpc {

std::string PayloadText(const Payload& p) {
  std::string out = "{Pay:[";
  if (p.Pay) {
    for (size_t i = 0; i < p.Pay->size(); i++) {
      if (i) out += ' ';
      out += std::to_string(static_cast<uint8_t>((*p.Pay)[i]));
    }
  }
  out +=
      platform::Sprintf("] PayLen:%d WirePayLen:%d WireLen:%d}", p.PayLen, p.WirePayLen, p.WireLen);
  return out;
}

void fprintBytes(std::string& out, std::string_view name, const uint8_t* data, size_t len,
                 size_t cap, bool has_storage) {
  out += name;
  if (!has_storage) {
    out += "(nil)";
  } else if (cap > 0) {
    out += platform::Sprintf("(0x%x,%d,%d)", reinterpret_cast<uintptr_t>(data), len, cap);
  } else {
    out += "(0,0,0)";
  }
}

namespace {
// A view inside a pooled buffer: its capacity runs to the end of that buffer.
void fprintView(std::string& out, std::string_view name, std::span<uint8_t> v, const Buf& in) {
  if (v.data() == nullptr) {
    fprintBytes(out, name, nullptr, 0, 0, false);
    return;
  }
  size_t cap = v.size();
  if (!in.nil() && v.data() >= in.data() && v.data() <= in.data() + in.capacity()) {
    cap = static_cast<size_t>(in.data() + in.capacity() - v.data());
  }
  fprintBytes(out, name, v.data(), v.size(), cap, true);
}
const Buf& Holder(const Message& m, std::span<uint8_t> v) {
  const Buf& z = m.zbuf;
  if (!z.nil() && v.data() >= z.data() && v.data() <= z.data() + z.capacity()) return z;
  return m.buf;
}
}  // namespace

std::string Message::String() const {
  std::string out = platform::Sprintf("message(%p){", static_cast<const void*>(this));
  fprintBytes(out, "buf", buf.data(), buf.size(), buf.capacity(), !buf.nil());
  fprintBytes(out, ",zbuf", zbuf.data(), zbuf.size(), zbuf.capacity(), !zbuf.nil());
  fprintView(out, ",hdr", hdr, buf);
  fprintView(out, ",pay", pay, Holder(*this, pay));
  fprintView(out, ",tok", delegationToken, Holder(*this, delegationToken));
  out += platform::Sprintf(",checksum=%t,signed=%t,encrypted=%t,boosted=%t", checksum, signed_,
                           encrypted, privacyBoosted);
  out += ",hd=" + PayloadText(hd) + "}";
  return out;
}

namespace internal {

namespace {
// Written once at package start, read afterwards.
std::array<size_t, kNumBufClasses> class_caps{};

// Buffers of a class a thread may keep to itself: about 256 KiB worth, at
// least one, and none above 1 MiB, where filling the frame costs far more
// than the ring's lock.
uint32_t MagazineSlots(int cls) {
  size_t cap = kMinBufClass << cls;
  if (cap > (size_t(1) << 20)) return 0;
  size_t n = (size_t(256) << 10) / cap;
  return static_cast<uint32_t>(std::clamp<size_t>(n, 1, magazine<Message*>::kMaxSlots));
}

// Bumped by every trim; a thread that sees it move gives its magazines back
// to the rings, so what a burst left there is trimmed too.
alignas(64) std::atomic<uint64_t> trim_epoch{0};
}  // namespace

struct threadCache {
  magazine<std::shared_ptr<BufStorage>> buf[kNumBufClasses];
  magazine<Message*> msg;
  uint64_t epoch = 0;
  threadCache* prev = nullptr;
  threadCache* next = nullptr;

  void flushAll() {
    for (int i = 0; i < kNumBufClasses; i++) BufCache(i).flush(buf[i]);
    MsgCache().flush(msg);
  }
};

namespace {

// Every live thread's caches, for `cache::size`.
struct threadRegistry {
  std::mutex mu;
  threadCache* head = nullptr;
};
threadRegistry& Threads() {
  static threadRegistry* r = new threadRegistry;
  return *r;
}

thread_local threadCache* this_thread_cache = nullptr;
// Set once the thread's caches are gone; later frees go to the rings.
thread_local bool this_thread_exited = false;

// Gives a thread's magazines back when it ends.
struct threadCacheOwner {
  threadCache* tc = nullptr;
  ~threadCacheOwner() {
    if (!tc) return;
    tc->flushAll();
    {
      threadRegistry& r = Threads();
      std::lock_guard<std::mutex> l(r.mu);
      if (tc->prev)
        tc->prev->next = tc->next;
      else
        r.head = tc->next;
      if (tc->next) tc->next->prev = tc->prev;
    }
    this_thread_cache = nullptr;
    this_thread_exited = true;
    delete tc;
  }
};
thread_local threadCacheOwner this_thread_owner;

threadCache* MakeThreadCache() {
  auto* tc = new threadCache;
  for (int i = 0; i < kNumBufClasses; i++) tc->buf[i].cap = BufCache(i).magazineSlots();
  tc->msg.cap = MsgCache().magazineSlots();
  tc->epoch = trim_epoch.load(std::memory_order_relaxed);
  {
    threadRegistry& r = Threads();
    std::lock_guard<std::mutex> l(r.mu);
    tc->next = r.head;
    if (r.head) r.head->prev = tc;
    r.head = tc;
  }
  this_thread_owner.tc = tc;
  this_thread_cache = tc;
  return tc;
}

// The first use in a thread, or a use after a trim: the slow part of
// ThisThread.
[[gnu::noinline]] threadCache* RefreshThisThread() {
  threadCache* tc = this_thread_cache;
  if (tc == nullptr) {
    if (this_thread_exited) return nullptr;
    tc = MakeThreadCache();
  }
  uint64_t e = trim_epoch.load(std::memory_order_relaxed);
  if (tc->epoch != e) {
    tc->epoch = e;
    tc->flushAll();
  }
  return tc;
}

// This thread's caches, or nullptr once it is ending.
[[gnu::always_inline]] inline threadCache* ThisThread() {
  threadCache* tc = this_thread_cache;
  if (tc != nullptr && tc->epoch == trim_epoch.load(std::memory_order_relaxed)) [[likely]]
    return tc;
  return RefreshThisThread();
}

template <class T>
magazine<T>& MagazineOf(threadCache* tc, int index);
template <>
magazine<std::shared_ptr<BufStorage>>& MagazineOf(threadCache* tc, int index) {
  return tc->buf[index];
}
template <>
magazine<Message*>& MagazineOf(threadCache* tc, int) {
  return tc->msg;
}

}  // namespace

template <class T>
[[gnu::always_inline]] inline magazine<T>* cache<T>::mine() {
  threadCache* tc = ThisThread();
  return tc ? &MagazineOf<T>(tc, index_) : nullptr;
}

// A refused item is dropped: a moved-in buffer reference dies with push's
// parameter, a record pointer stays in `x` for Drop.
template <class T>
void cache<T>::flush(magazine<T>& m) {
  for (uint32_t i = 0; i < m.n; i++) {
    T x = std::move(m.items[i]);
    m.items[i] = T();
    if (!ring_.push(std::move(x))) Ring<T>::Drop(x);
  }
  m.n = 0;
  m.publish();
}

template <class T>
[[gnu::always_inline]] inline bool cache<T>::push(T item) {
  magazine<T>* m = mine();
  if (m && m->tryPush(item)) [[likely]]
    return true;
  return pushSlow(m, std::move(item));
}

template <class T>
[[gnu::noinline]] bool cache<T>::pushSlow(magazine<T>* m, T item) {
  if (!m || m->cap == 0) {
    if (ring_.push(std::move(item))) return true;
    Ring<T>::Drop(item);
    return false;
  }
  // Full: the older half goes to the ring, the recently used stay.
  uint32_t half = (m->cap + 1) / 2;
  for (uint32_t i = 0; i < half; i++) {
    T x = std::move(m->items[i]);
    if (!ring_.push(std::move(x))) Ring<T>::Drop(x);
  }
  for (uint32_t i = half; i < m->n; i++) m->items[i - half] = std::move(m->items[i]);
  for (uint32_t i = m->n - half; i < m->n; i++) m->items[i] = T();
  m->n -= half;
  m->items[m->n++] = std::move(item);
  m->publish();
  return true;
}

template <class T>
[[gnu::always_inline]] inline T cache<T>::pop() {
  T x{};
  magazine<T>* m = mine();
  if (m && m->tryPop(x)) [[likely]]
    return x;
  return ring_.pop();
}

template <class T>
uint64_t cache<T>::size() const {
  uint64_t n = ring_.size();
  if (slots_ == 0) return n;
  threadRegistry& r = Threads();
  std::lock_guard<std::mutex> l(r.mu);
  for (threadCache* tc = r.head; tc; tc = tc->next)
    n += MagazineOf<T>(tc, index_).published.load(std::memory_order_relaxed);
  return n;
}

template class cache<Message*>;
template class cache<std::shared_ptr<BufStorage>>;

msgCache& MsgCache() {
  static msgCache* c = new msgCache(0, magazine<Message*>::kMaxSlots);
  return *c;
}

namespace {
bufCache* MakeBufCaches() {
  auto* caches = static_cast<bufCache*>(
      ::operator new(sizeof(bufCache) * kNumBufClasses, std::align_val_t(alignof(bufCache))));
  for (int i = 0; i < kNumBufClasses; i++) new (&caches[i]) bufCache(i, MagazineSlots(i));
  return caches;
}
}  // namespace

bufCache& BufCache(int cls) {
  static bufCache* caches = MakeBufCaches();
  return caches[cls];
}

void InitClasses() {
  for (int i = 0; i < kNumBufClasses; i++) class_caps[i] = kMinBufClass << i;
  MsgCache();
  BufCache(0);
}

int ClassOf(size_t cap) {
  if (cap < kMinBufClass || cap > kMaxBufClass || (cap & (cap - 1)) != 0) return -1;
  int i = std::countr_zero(cap) - std::countr_zero(kMinBufClass);
  return class_caps[i] == cap ? i : -1;
}

void StartBleeder() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      bleed();
    }
  }).detach();
}

}  // namespace internal

Buf bufalloc(size_t n) {
  if (n <= kMaxBufClass) {
    // The first class whose size is at least n.
    int cls = n <= kMinBufClass ? 0 : std::bit_width(n - 1) - std::countr_zero(kMinBufClass);
    size_t c = kMinBufClass << cls;
    std::shared_ptr<BufStorage> s;
    internal::threadCache* tc = internal::ThisThread();
    if (!tc || !tc->buf[cls].tryPop(s)) s = internal::BufCache(cls).ring().pop();
    if (s) {
      if (s->cap >= c) {
        if (auto v = log::V(3)) v.Infof("bufalloc(%d): reuse %d", n, c);
        return Buf(std::move(s), n);
      }
      if (auto v = log::V(1))
        v.Infof("BUG: found buf size %d in buffer cache for size %d", s->cap, c);
    }
    if (auto v = log::V(3)) v.Infof("bufalloc(%d): new %d", n, c);
    return Buf(std::make_shared<BufStorage>(c), n);
  }
  if (auto v = log::V(3)) v.Infof("bufalloc(%d): new %d", n, n);
  return Buf(std::make_shared<BufStorage>(n), n);
}

void buffree(Buf& b) {
  if (b.nil()) return;
  int cls = internal::ClassOf(b.capacity());
  // A buffer somebody else still holds (a frame a failed write may still
  // read) must not be handed out again.
  if (cls >= 0 && b.offset() == 0 && b.use_count() == 1) {
    std::shared_ptr<BufStorage> s = b.release();
    internal::threadCache* tc = internal::ThisThread();
    if (!tc || !tc->buf[cls].tryPush(s)) internal::BufCache(cls).push(std::move(s));
  } else {
    b.reset();
  }
}

void bufrealloc(Message* m, size_t n) {
  Buf nb = bufalloc(n);
  size_t len = m->buf.size();
  if (len > nb.capacity()) len = nb.capacity();
  if (len) std::memcpy(nb.data(), m->buf.data(), len);
  nb.resize(len);
  Buf old = std::move(m->buf);
  m->buf = std::move(nb);
  buffree(old);
}

Message* msgalloc(size_t n) {
  Message* m = internal::MsgCache().pop();
  if (!m) m = new Message;
  m->buf = bufalloc(n);
  if (auto v = log::V(3)) v.Infof("msgalloc(%d) = %s", n, m->String());
  return m;
}

void msgfree(Message*& m) {
  if (!m) return;
  if (auto v = log::V(3)) v.Infof("msgfree(%s)", m->String());
  buffree(m->buf);
  buffree(m->zbuf);
  m->hdr = {};
  m->pay = {};
  m->checksum = m->signed_ = m->encrypted = m->privacyBoosted = false;
  m->delegationToken = {};
  m->hd = Payload{};
  std::string().swap(m->payLog);
  internal::MsgCache().push(m);  // deleted when there is no room
  m = nullptr;
}

void bleed() {
  for (int i = 0; i < kNumBufClasses; i++) internal::BufCache(i).bleed();
  internal::MsgCache().bleed();
  internal::trim_epoch.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zb::rpc
