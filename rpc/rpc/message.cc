/*
 * Hands out frame records and their buffers from shared rings, takes them back, and renders a
 * record as text for the log. msgalloc pops a record and has bufalloc fit a buffer to it; msgfree
 * returns both buffers through buffree, clears the other fields and pushes the record. InitClasses
 * has to run before buffers are freed, because buffree finds the ring through the table it fills,
 * while bufalloc works the sizes out itself.
 */
#include "rpc/rpc/message.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "base/log/log.h"
#include "platform/fmt.h"

namespace zb::rpc {

std::string PayloadText(const Payload& p) {
  std::string out = "{Pay:[";
  if (p.Pay) {
    for (size_t i = 0; i < p.Pay->size(); i++) {
      if (i) out += ' ';
      // Where char is signed, the cast keeps high bytes positive: 0xff prints as 255, not -1.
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
    // A payload 8 bytes into a 1024-byte buffer prints capacity 1024 - 8 = 1016. The end address
    // counts as inside, so an empty view there gets capacity 0.
    cap = static_cast<size_t>(in.data() + in.capacity() - v.data());
  }
  fprintBytes(out, name, v.data(), v.size(), cap, true);
}
// After decompression a view may lie in zbuf, so that range is tried first. A null view needs no
// holder, since fprintView returns before it looks at one.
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
}  // namespace

msgRing& MsgCache() {
  // Never deleted, so the detached trimmer can still use the ring while the process exits.
  static msgRing* r = new msgRing;
  return *r;
}

bufRing& BufCache(int cls) {
  static bufRing* rings = new bufRing[kNumBufClasses];
  // No bounds check: cls must be 0 to 12, so a -1 from ClassOf has to be filtered out first.
  return rings[cls];
}

void InitClasses() {
  for (int i = 0; i < kNumBufClasses; i++) class_caps[i] = kMinBufClass << i;
  MsgCache();
  BufCache(0);
}

int ClassOf(size_t cap) {
  // The bit test rejects sizes that are not powers of two, such as 3000. Until InitClasses runs
  // the table holds zeros and valid sizes also give -1.
  if (cap < kMinBufClass || cap > kMaxBufClass || (cap & (cap - 1)) != 0) return -1;
  for (int i = 0; i < kNumBufClasses; i++) {
    if (class_caps[i] == cap) return i;
  }
  return -1;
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
  size_t c = n;
  int cls = -1;
  for (int i = 0; i < kNumBufClasses; i++) {
    // Takes the smallest class that fits: 5000 gets 8192 (class 3) and 0 gets 1024. Above 4 MiB no
    // class matches, and the buffer has exactly n bytes.
    if ((kMinBufClass << i) >= n) {
      cls = i;
      c = kMinBufClass << i;
      break;
    }
  }
  if (cls >= 0) {
    std::shared_ptr<BufStorage> s = internal::BufCache(cls).pop();
    if (s) {
      if (s->cap >= c) {
        if (auto v = log::V(3)) v.Infof("bufalloc(%d): reuse %d", n, c);
        // Reused storage still holds its former bytes; the caller must write before it reads.
        return Buf(std::move(s), n);
      }
      if (auto v = log::V(1))
        v.Infof("BUG: found buf size %d in buffer cache for size %d", s->cap, c);
    }
  }
  if (auto v = log::V(3)) v.Infof("bufalloc(%d): new %d", n, c);
  return Buf(std::make_shared<BufStorage>(c), n);
}

void buffree(Buf& b) {
  if (b.nil()) return;
  int cls = internal::ClassOf(b.capacity());
  // A buffer somebody else still holds (a frame a failed write may still
  // read) must not be handed out again.
  if (cls >= 0 && b.offset() == 0 && b.use_count() == 1) internal::BufCache(cls).push(b.storage());
  b.reset();
}

// The spans in the record are not adjusted: those into the old buffer must be set again. Content
// longer than the new capacity is cut to it.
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
  // Swapping releases the string's memory; clear() could leave a large payload's allocation
  // attached to a pooled record.
  std::string().swap(m->payLog);
  // The ring owns the record once push succeeds; a full ring leaves it here to be deleted.
  if (!internal::MsgCache().push(m)) delete m;
  m = nullptr;
}

void bleed() {
  for (int i = 0; i < kNumBufClasses; i++) internal::BufCache(i).bleed();
  internal::MsgCache().bleed();
}

}  // namespace zb::rpc
