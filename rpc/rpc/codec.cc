/*
 * Packs an RPC header and payload into one contiguous frame, queues it on a connection, and reads
 * such frames back. A frame is two little-endian lengths and a check word, then the header, then
 * the rest: payload, delegation token, and signature. Sending goes through writeRPC, which has
 * packRPC build the frame inside the record's own buffer. Receiving takes two stages that share
 * the header and the record: startReadRPC reads the bytes and parses the clear header, then
 * finishReadRPC decrypts or verifies, cuts off the token and decompresses. The record's spans
 * point into its buffers, so replacing a buffer means resetting them.
 */
#include "rpc/rpc/codec.h"

#include <snappy.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "net/rpc/rpc.pb.h"
#include "platform/fmt.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "records/quenby/quenby.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/schema/frame.h"
#include "rpc/schema/frame_format.h"

namespace zb::rpc {

namespace {

using google::protobuf::Message;

std::string_view SV(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}
std::string_view SV(std::span<const uint8_t> s) { return SV(s.data(), s.size()); }
// The span borrows the string's bytes, so the string must outlive it and stay unmodified while the
// span is in use.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes the lowest byte first whatever the host's byte order; 300 (0x12C) becomes 2C 01 00 00.
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

platform::Error AsRPC(const platform::Error& err, rpcstatus::Code code) {
  return status::Err(rpcstatus::Default(err, code));
}

// The cast yields null for a header of another type, and callers rely on that null to tell
// requests from responses.
RPC_Request* AsRequest(Message* m) { return dynamic_cast<RPC_Request*>(m); }
RPC_Response* AsResponse(Message* m) { return dynamic_cast<RPC_Response*>(m); }

// "%T" of a header: the platform's pointer-to-type form.
std::string HeaderTypeName(const frameHeader& h) {
  if (h.raw) return platform::TypeName<const protoraw::Message*>();
  if (!h.msg) return "<nil>";
  return "*" + platform::DemangledName(typeid(*h.msg));
}

// Encodes `m`, whose size was just measured as `size`, at `dst`; a missing
// required field fails with the encode helper's text.
platform::Error EncodeAt(const Message& m, size_t size, uint8_t* dst) {
  // Serialization below skips the required-field check, so it is made here, and Marshal is called
  // for its error text alone.
  if (!m.IsInitialized()) return prototext::Marshal(m).error();
  if (size > static_cast<size_t>(INT_MAX)) {
    return platform::NewError("proto: message " + m.GetDescriptor()->full_name() +
                              " exceeds the 2 GiB limit");
  }
  // Uses the sizes cached by the last ByteSizeLong call, so the message must not change between
  // that call and this one; dst needs room for size bytes.
  m.SerializeWithCachedSizesToArray(dst);
  return platform::Error();
}

// Each byte carries seven bits: 127 takes one byte, 128 and 300 take two, and zero still takes
// one.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}
// Low groups go first with the top bit set on all but the last byte, so 300 becomes AC 02. Returns
// the position after the varint, where packRPC goes on writing.
uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}
// The varint at the start of `b`: (value, length), length 0 when malformed.
std::pair<uint64_t, size_t> GetVarint(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 10; i++) {
    // Nine bytes already hold 63 bits, so a tenth can add just one more; a larger value would
    // overflow 64 bits.
    if (i == 9 && b[i] > 1) return {0, 0};
    v |= uint64_t{b[i] & 0x7Fu} << (7 * i);
    if (b[i] < 0x80) return {v, i + 1};
  }
  // Reached when the input is empty, ends in mid-varint, or still continues after ten bytes.
  return {0, 0};
}

// Puts a request's plain encrypted_extensions back when packing ends.
struct extensionsGuard {
  RPC_Request* req = nullptr;
  std::optional<std::string> plain;
  ~extensionsGuard() {
    // Both members are set just before the plain text is replaced, so this also restores the
    // caller's request on packRPC's early error returns.
    if (req && plain) req->set_encrypted_extensions(std::move(*plain));
  }
};

// The mutex guards the list, which holds idle buffers; one handed out by getScratch is owned by
// its caller until putScratch.
struct scratchPool {
  std::mutex mu;
  std::vector<internal::buffer*> free;
};
scratchPool& Scratch() {
  // Deliberately never deleted, so threads still running during process exit can use the pool
  // after static destructors have started.
  static auto* p = new scratchPool;
  return *p;
}

platform::Error TooLarge(size_t n, int64_t limit) {
  return platform::NewError(
      platform::Sprintf("rpc: decompressed payload of %d bytes exceeds limit of %d", n, limit));
}

// Makes `m->zbuf` hold at least `n` bytes; a shorter one is replaced by a
// buffer of exactly `n` bytes outside the pools.
void GrowZbuf(rpc::Message* m, size_t n) {
  if (!m->zbuf.nil() && m->zbuf.size() >= n) return;
  buffree(m->zbuf);
  m->zbuf = Buf(std::make_shared<BufStorage>(n), n);
}

}  // namespace

std::string msgHdr::String() const {
  return "{" + prototext::EnumString(RPC_Request_TYPE_descriptor(), typ) + " " +
         std::to_string(id) + "}";
}

std::string readRPCReq::String() const {
  return platform::Sprintf("{hdr:%s msg:%s n:%d err:%v}", prototext::TextString(hdr),
                           msg ? msg->String() : std::string("<nil>"), n, err);
}

// Payload bytes print as decimals, for example [10 0 255]. An absent copy and an empty one both
// print as [].
std::string writeRPCResp::String() const {
  std::string copy = "[";
  if (payCopy) {
    for (size_t i = 0; i < payCopy->size(); i++) {
      if (i) copy += ' ';
      copy += std::to_string(static_cast<uint8_t>((*payCopy)[i]));
    }
  }
  copy += "]";
  return platform::Sprintf("{n:%d st:%s encodeFailure:%t timeout:%t completeTimeout:%t payCopy:%s}",
                           n, st ? st->String() : std::string("<nil>"), encodeFailure, timeout,
                           completeTimeout, copy);
}

namespace internal {

buffer* getScratch() {
  scratchPool& p = Scratch();
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (!p.free.empty()) {
      buffer* b = p.free.back();
      p.free.pop_back();
      return b;
    }
  }
  return new buffer;
}

void putScratch(buffer* b) {
  if (!b) return;
  // Dropping the slice before pooling keeps an idle scratch buffer from holding on to a message's
  // storage.
  b->list.reset();
  scratchPool& p = Scratch();
  std::lock_guard<std::mutex> l(p.mu);
  p.free.push_back(b);
}

// A header of m bytes and the preamble must both fit in the f bytes ahead of the payload;
// otherwise they would overwrite it, so the process stops instead.
void checkFrontRoom(size_t m, size_t f) {
  if (m + rpcschema::kPreambleSize > f) {
    log::Fatalf("header and preamble (%d bytes) overran padding (%d bytes)",
                m + rpcschema::kPreambleSize, f);
  }
}

platform::Error frameSizeError(int64_t w) {
  if (w <= kMaxFrameSize) return platform::Error();
  return platform::NewError(platform::Sprintf(
      "rpc: %d-byte message overflows maximum message length of %d", w, kMaxFrameSize));
}

// Covers the two length words, which must therefore be written before the check word is computed.
uint32_t checkWord(const uint8_t* first8) { return rpcschema::CheckWord(SV(first8, 8)); }

}  // namespace internal

// Takes the type and id, the pair finishUnpackRPC compares between the clear and the encrypted
// header. Any other message type ends the process.
msgHdr getHdr(const google::protobuf::Message* hdr) {
  if (auto* q = dynamic_cast<const RPC_Request*>(hdr)) {
    return {q->type(), q->id()};
  }
  if (auto* p = dynamic_cast<const RPC_Response*>(hdr)) {
    return {p->type(), p->id()};
  }
  log::Fatalf("invalid header message type");
}

// Makes the copy that travels unencrypted in an encrypted frame; the full header goes inside the
// ciphertext. The caller's header is left as it was.
std::unique_ptr<google::protobuf::Message> redactHeader(const google::protobuf::Message* hdr) {
  if (auto* q = dynamic_cast<const RPC_Request*>(hdr)) {
    return std::make_unique<RPC_Request>(rpcschema::ClearCopy(*q));
  }
  if (auto* p = dynamic_cast<const RPC_Response*>(hdr)) {
    return std::make_unique<RPC_Response>(rpcschema::ClearCopy(*p));
  }
  log::Fatalf("rpc: unknown header type %s",
              HeaderTypeName(frameHeader(const_cast<google::protobuf::Message*>(hdr))));
}

// The payload goes at a fixed offset F, and the header is later moved up to end exactly there,
// since its final size is known only after the payload fields are set. On success the frame is the
// returned range of msg->buf. On error the buffer's contents are unspecified and the header may
// already carry changed fields.
platform::Result<packedFrame> packRPC(AuthInfo* authInfo, internal::buffer* scratch,
                                      rpc::Message* msg, frameHeader hdr,
                                      const google::protobuf::Message* pay, logLimit limit,
                                      std::optional<std::span<const uint8_t>> payBytes,
                                      bool copyPayload, int32_t format) {
  RPC_Request* req = hdr.msg ? AsRequest(hdr.msg) : nullptr;
  RPC_Response* resp = hdr.msg && !req ? AsResponse(hdr.msg) : nullptr;
  const bool hasToken = msg->delegationToken.data() != nullptr;
  const size_t tokLen = msg->delegationToken.size();
  extensionsGuard ext;
  // Releases the scratch slice on every return path, so it does not outlive the pack as a second
  // reference to the message's storage.
  struct scratchGuard {
    internal::buffer* b;
    ~scratchGuard() {
      if (b) b->list.reset();
    }
  } sg{scratch};

  // 1. The security header.
  if (msg->signed_ && (req || resp)) {
    RPC_SecurityHeader* sh = req ? req->mutable_sec_header() : resp->mutable_sec_header();
    // Clearing first removes values left from an earlier pack of the same header, such as a
    // delegation size for a token no longer present.
    sh->Clear();
    sh->set_session_id(authInfo->SessionID());
    if (msg->encrypted) sh->set_protection_type(1);
    if (hasToken) sh->set_delegation(static_cast<int32_t>(tokLen));
    if (req) req->set_payload_display_when_private(msg->privacyBoosted);
    // An encrypted frame already hides the full header, so extensions are sealed separately just
    // for signed, unencrypted frames. The plain value moves into the guard, which puts it back
    // afterwards.
    if (req && req->has_encrypted_extensions() && !msg->encrypted) {
      ext.req = req;
      ext.plain = std::move(*req->mutable_encrypted_extensions());
      auto sealed = authInfo->Encrypt(Buf(), Bytes(*ext.plain));
      if (!sealed.ok()) return sealed.error();
      req->set_encrypted_extensions(reinterpret_cast<const char*>(sealed->data()), sealed->size());
    }
  }

  // 2. Room: the front room, the payload, the token and the signature.
  const size_t S = hdr.raw ? hdr.raw->raw.size() : hdr.msg->ByteSizeLong();
  // S is measured before the payload size and format fields are filled in, so the front room has
  // to cover that growth too; checkFrontRoom tests the final size.
  const size_t F = internal::frontRoom(S);
  const size_t sigLen =
      (msg->signed_ || msg->encrypted) ? static_cast<size_t>(authInfo->SignatureLen()) : 0;
  const size_t payLen = pay ? pay->ByteSizeLong() : (payBytes ? payBytes->size() : 0);
  size_t need = F + sigLen + tokLen + payLen;
  if (msg->buf.capacity() < need) {
    msg->buf.resize(0);  // nothing in it is kept
    bufrealloc(msg, need);
  }
  // Exposes the whole capacity so that the payload can be written at offset F before the frame's
  // end is known; the length is cut back during protection.
  msg->buf.resize(msg->buf.capacity());

  // 3, 4. The payload at its final place.
  if (scratch) scratch->list = msg->buf.slice(0, F);
  uint8_t* base = msg->buf.data();
  // A message takes precedence over payBytes when both are given; with neither, the payload is
  // empty.
  if (pay) {
    if (platform::Error err = EncodeAt(*pay, payLen, base + F)) return err;
  } else if (payBytes && !payBytes->empty()) {
    std::memcpy(base + F, payBytes->data(), payLen);
  }
  const size_t L = payLen;

  // 5. The payload fields.
  if (req) {
    // Records the length before compression. A raw header is already encoded, so it gets neither
    // of these fields.
    req->set_original_payload_size(static_cast<int32_t>(L));
    req->set_payload_format(format);
  } else if (resp) {
    resp->set_original_payload_size(static_cast<int32_t>(L));
    resp->set_payload_format(format);
  }

  // 6, 7. The copies for the call hooks and for the caller.
  bool logged = false;
  if (!msg->encrypted || msg->privacyBoosted || TEST_ONLY_log_private_payloads->load()) {
    // The limit is clamped to the payload: for a 4-byte payload, a limit of 10 keeps 4 bytes and a
    // negative limit keeps none.
    size_t n = L;
    if (limit.has)
      n = static_cast<size_t>(std::clamp<int64_t>(limit.n, 0, static_cast<int64_t>(L)));
    msg->payLog.assign(reinterpret_cast<const char*>(base + F), n);
    logged = true;
  } else {
    msg->payLog.clear();
  }
  std::optional<std::string> payCopy;
  // Taken before compression, so the caller gets the plain payload bytes.
  if (copyPayload) payCopy.emplace(reinterpret_cast<const char*>(base + F), L);

  // 8. Compression.
  size_t payEnd = F + L;
  if (format == 1) {
    thread_local std::string block;
    // Compression needs a separate output area, and incompressible input can grow, so the block is
    // sized for the worst case.
    block.resize(snappy::MaxCompressedLength(L));
    size_t clen = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(base + F), L, block.data(), &clen);
    need = F + clen + tokLen + sigLen;
    // Growing may discard the old contents safely here: the payload is already in block and no
    // header has been written yet. The base pointer and scratch slice must then follow the new
    // storage.
    if (msg->buf.capacity() < need) {
      msg->buf.resize(0);
      bufrealloc(msg, need);
      msg->buf.resize(msg->buf.capacity());
      base = msg->buf.data();
      if (scratch) scratch->list = msg->buf.slice(0, F);
    }
    std::memcpy(base + F, block.data(), clen);
    payEnd = F + clen;
    // An unusually large block is released rather than kept for the rest of the thread's life.
    if (block.capacity() > kMaxBufClass) std::string().swap(block);
  } else if (format == 2) {
    log::Fatalf("Quenby compression format is not supported");
  }

  // 9. The delegation token.
  if (tokLen) std::memcpy(base + payEnd, msg->delegationToken.data(), tokLen);
  // The token follows the payload uncompressed, which lets the reader cut it off before
  // decompressing.
  size_t E = payEnd + tokLen;

  // 10, 11. The header region, built at the start and moved once.
  size_t M = 0, C = 0, S2 = 0;
  std::unique_ptr<google::protobuf::Message> redacted;
  if (msg->encrypted) {
    if (!msg->signed_) log::Fatalf("msg encrypted but not signed");
    if (!hdr.msg) log::Fatalf("rpc: unknown header type %s", HeaderTypeName(hdr));
    redacted = redactHeader(hdr.msg);
    C = redacted->ByteSizeLong();
    // Measured again because the payload fields have changed the header since S; this also
    // refreshes the cached sizes that EncodeAt depends on.
    S2 = hdr.msg->ByteSizeLong();
    // The region is the clear copy, a varint length, then the full header. With C = 20 and S2 =
    // 300, M is 20 + 2 + 300 = 322.
    M = C + VarintSize(S2) + S2;
  } else {
    S2 = hdr.raw ? hdr.raw->raw.size() : hdr.msg->ByteSizeLong();
    M = (msg->signed_ ? 0 : rpcschema::kChecksumFieldSize) + S2;
  }
  // Must come before the header is encoded, because the region is built from offset 0 and an
  // oversized one would run into the payload at F.
  internal::checkFrontRoom(M, F);
  if (msg->encrypted) {
    if (platform::Error err = EncodeAt(*redacted, C, base)) return err;
    uint8_t* p = PutVarint(base + C, S2);
    if (platform::Error err = EncodeAt(*hdr.msg, S2, p)) return err;
  } else {
    uint8_t* p = base;
    if (!msg->signed_) {
      p[0] = rpcschema::kChecksumTag;
      // The checksum stays zero for now, since it is computed once the header has reached its
      // final place.
      std::memset(p + 1, 0, 4);
      p += rpcschema::kChecksumFieldSize;
    }
    if (hdr.raw) {
      if (S2) std::memcpy(p, hdr.raw->raw.data(), S2);
    } else if (platform::Error err = EncodeAt(*hdr.msg, S2, p)) {
      return err;
    }
  }
  // The region ends where the payload starts. If F were 128 and M were 40, the header would begin
  // at 88 and the preamble at 76.
  const size_t O = F - M;
  // Source and destination overlap when M exceeds O, which is why this is memmove and not memcpy.
  std::memmove(base + O, base, M);

  // 12, 13. Protection in place.
  if (msg->encrypted) {
    // The clear copy stays in front as the prefix, and everything from the varint to the token is
    // sealed after it. The result replaces msg->buf, so base must be fetched again below.
    auto sealed = authInfo->Encrypt(msg->buf.slice(0, O + C), {base + O + C, E - O - C});
    if (!sealed.ok()) return sealed.error();
    msg->buf = std::move(*sealed);
    E = msg->buf.size();
  } else if (msg->signed_) {
    // The signature covers the header, payload and token but not the preamble, whose lengths are
    // not known until the signature is in place.
    auto sig = authInfo->Sign(msg->buf.slice(0, E), {base + O, E - O});
    if (!sig.ok()) return sig.error();
    msg->buf = std::move(*sig);
    E = msg->buf.size();
  } else {
    // Sums everything after the checksum field to the frame's end and stores the result just past
    // the tag byte.
    PutLE32(base + O + 1, rpcschema::Adler32(SV(base + O + rpcschema::kChecksumFieldSize,
                                                E - O - rpcschema::kChecksumFieldSize)));
    msg->buf.resize(E);
  }
  base = msg->buf.data();
  // For an encrypted frame the header length counts the clear copy alone; the sealed full header
  // belongs to the rest.
  const size_t H = msg->encrypted ? C : M;
  msg->hdr = {base + O, H};

  // 14, 15. The size rule, then the preamble.
  const size_t P = O - rpcschema::kPreambleSize;
  // The size counts the preamble as well as the header and the rest.
  const int64_t W = static_cast<int64_t>(E - P);
  if (platform::Error err = internal::frameSizeError(W)) return err;
  const size_t R = E - O - H;
  PutLE32(base + P, static_cast<uint32_t>(H));
  PutLE32(base + P + 4, static_cast<uint32_t>(R));
  // Computed last from the eight bytes just written: H = 40 and R = 100 are stored as 28 00 00 00
  // 64 00 00 00.
  PutLE32(base + P + 8, internal::checkWord(base + P));

  // 16, 17.
  msg->hd.Pay = logged ? std::optional<std::string_view>(msg->payLog) : std::nullopt;
  // PayLen is the uncompressed payload, while WirePayLen is all that follows the header on the
  // wire, including token and signature or ciphertext.
  msg->hd.PayLen = static_cast<int64_t>(L);
  msg->hd.WireLen = W;
  msg->hd.WirePayLen = static_cast<int64_t>(R);
  return packedFrame{P, E, std::move(payCopy)};
}

// Failures come back in distinct ways: encodeFailure with a status when this frame cannot be sent,
// timeout flags without a status, or a status alone for a connection problem. On success n is the
// full frame size, preamble included.
writeRPCResp writeRPC(conn* c, const platform::ContextPtr& ctx, rpc::Message* msg, frameHeader hdr,
                      const google::protobuf::Message* pay,
                      std::optional<std::span<const uint8_t>> payBytes, const MethodDesc* md,
                      const StreamDesc* sd, bool copyPayload, bool async,
                      const platform::Event* stop, const int32_t* format, bool detach,
                      detachedFailure failed) {
  writeRPCResp res;
  if (c == nullptr) {
    res.st = std::make_shared<status::Status>(rpcstatus::RPCSpace(), rpcstatus::kUnreachable,
                                              "not connected");
    return res;
  }
  auto log3 = [&] {
    if (auto v = log::V(3)) {
      v.Infof("%v.writeRPC(%s) = %+v", c->String(), msg->String(), res.String());
    }
  };
  const int32_t logType = c->side ? RPC_LogEntry::SERVER_RESPONSE : RPC_LogEntry::CLIENT_REQUEST;
  auto [lim, has] = maxPayloadSize(md, sd, logType);
  internal::buffer* scratch = internal::getScratch();
  auto packed = packRPC(c->authInfo.get(), scratch, msg, hdr, pay, logLimit{lim, has}, payBytes,
                        copyPayload, format ? *format : 0);
  // Goes back to the pool before the result is examined, so a failed pack does not lose it.
  internal::putScratch(scratch);
  if (!packed.ok()) {
    res.encodeFailure = true;
    res.st = rpcstatus::Default(packed.error(),
                                c->side ? rpcstatus::kServerError : rpcstatus::kClientError);
    if (log::V(2))
      log::Errorf("%v: dropping a write due to packRPC failure: %v", c->String(), packed.error());
    log3();
    return res;
  }
  res.payCopy = std::move(packed->payCopy);
  // Includes the preamble, which is subtracted for the limit below because the reader compares
  // just the header and rest lengths with it.
  const size_t W = packed->end - packed->begin;
  // A reader refuses a frame above its receive limit by ending the whole
  // connection; peers here share the setting, so a frame above ours is
  // refused before a byte of it is written, and only its call fails.
  if (const int64_t body = static_cast<int64_t>(W - rpcschema::kPreambleSize);
      body > c->recvLimit) {
    res.encodeFailure = true;
    res.st = std::make_shared<status::Status>(
        rpcstatus::RPCSpace(), c->side ? rpcstatus::kServerError : rpcstatus::kClientError,
        platform::Sprintf(
            "message too long: a %d-byte frame is above the receive limit of %d bytes", body,
            c->recvLimit));
    log3();
    return res;
  }

  if (async) {
    // The copy frees the write from msg's lifetime, so the caller may reuse the record at once.
    // The write's result is dropped, and n reports the full size regardless.
    Buf copy(std::make_shared<BufStorage>(W), W);
    std::memcpy(copy.data(), msg->buf.data() + packed->begin, W);
    (void)c->writerList.write(platform::Background(), c->rw.get(), std::move(copy), nullptr, true);
    res.n = static_cast<int64_t>(W);
    log3();
    return res;
  }

  bool queued = false;
  platform::Error err;
  if (detach && writerList::OnlyWaits(ctx, stop)) {
    // The frame's buffer goes to the list alone, which gives it back to the
    // pools once written, on whichever thread writes it.
    Buf whole = std::move(msg->buf);
    // The header span pointed into the buffer that was just moved away, so it is cleared before
    // another thread can recycle that memory.
    msg->hdr = {};
    Buf frame = whole.slice(packed->begin, W);
    // Dropped after slicing so that frame is the reference passed on to the writer list.
    whole.reset();
    err = c->writerList.WriteDetached(ctx, c->rw.get(), std::move(frame), stop, &queued,
                                      std::move(failed));
  } else {
    err = c->writerList.write(ctx, c->rw.get(), msg->buf.slice(packed->begin, W), stop, false);
  }
  // A queued detached frame counts as written in full here, even though the write may finish later
  // on another thread.
  if (queued || !err) {
    res.n = static_cast<int64_t>(W);
  } else {
    // The batch writer may still be reading the frame: the buffer stays with
    // it and never goes back to the pools.
    msg->buf.reset();
    msg->hdr = {};
    if (err == ErrTimeoutWaitingToWrite()) {
      // A timeout while still waiting to write sets both flags; one after writing began sets
      // timeout alone, so callers can tell the two apart.
      res.timeout = res.completeTimeout = true;
    } else if (err == ErrTimeoutWhileWriting()) {
      res.timeout = true;
    } else {
      res.st = rpcstatus::Default(err, rpcstatus::kUnreachable);
    }
  }
  log3();
  return res;
}

platform::Error startUnpackRPC(AuthInfo*, rpc::Message* msg, google::protobuf::Message* hdr) {
  msg->checksum = false;
  // Headers this short skip the checksum test and are parsed as they are.
  if (msg->hdr.size() > rpcschema::kUncheckedHeaderSize) {
    const uint8_t first = msg->hdr[0];
    if (first == rpcschema::kChecksumTag || first == rpcschema::kHeaderChecksumTag) {
      // A header-checksum field needs six bytes; a shorter one is as corrupt
      // as a wrong checksum, and nothing outside the header is looked at.
      if (first == rpcschema::kHeaderChecksumTag &&
          msg->hdr.size() < rpcschema::kHeaderChecksumFieldSize) {
        return Canned().errChecksumMismatch;
      }
      auto h = rpcschema::CheckChecksum(SV(msg->hdr), SV(msg->pay));
      if (!h.ok()) return Canned().errChecksumMismatch;
      // The checksum field sits at the front, so the remaining header is the tail: if 40 of 45
      // bytes remain, the first 5 are dropped.
      msg->hdr = msg->hdr.subspan(msg->hdr.size() - h->size());
      msg->checksum = true;
    }
  }
  return prototext::Unmarshal(SV(msg->hdr), hdr);
}

// Continues from a preamble that has already been read, so n starts at its size. On success the
// caller receives the record in r.msg; on failure r.err is set and any record allocated here has
// been freed.
readRPCReq startReadRPC2(conn* c, google::protobuf::Message* hdr, const uint8_t pre[12]) {
  readRPCReq r;
  r.hdr = hdr;
  r.n = static_cast<int64_t>(rpcschema::kPreambleSize);
  const uint32_t h = GetLE32(pre), rest = GetLE32(pre + 4), word = GetLE32(pre + 8);
  auto done = [&]() -> readRPCReq {
    if (auto v = log::V(3)) v.Infof("%v.startReadRPC() = %+v", c->String(), r.String());
    return r;
  };
  if (internal::checkWord(pre) != word) {
    // Two marker words in place of lengths get their own error, so this case is not logged as
    // corruption.
    if (h == rpcschema::kAuthMarker && rest == rpcschema::kAuthMarker) {
      r.err = Canned().errUnexpectedAuth;
    } else {
      log::Errorf("RPC: bad length checksum: %d %d %d", h, rest, word);
      r.err = Canned().errHeaderLengths;
    }
    return done();
  }
  // Adding in 64 bits keeps two large 32-bit lengths from wrapping to a small total. The limits
  // are checked before msgalloc, so an oversized claim allocates nothing.
  const int64_t total = int64_t{h} + int64_t{rest};
  if (h > kMaxFrameSize || rest > kMaxFrameSize || total > c->recvLimit) {
    r.err = Canned().errMessageTooLong;
    return done();
  }
  rpc::Message* m = msgalloc(static_cast<size_t>(total));
  if (platform::Error err = c->rw->ReadFull(m->buf.span())) {
    msgfree(m);
    r.err = AsRPC(err, rpcstatus::kUnreachable);
    return done();
  }
  // Both spans are views into the one buffer and lie back to back, which signature verification
  // later depends on.
  m->hdr = {m->buf.data(), h};
  m->pay = {m->buf.data() + h, rest};
  r.n += total;
  if (platform::Error err = startUnpackRPC(c->authInfo.get(), m, hdr)) {
    msgfree(m);
    r.err = err;
    return done();
  }
  r.msg = m;
  return done();
}

readRPCReq startReadRPC(conn* c, google::protobuf::Message* hdr) {
  uint8_t pre[rpcschema::kPreambleSize];
  if (platform::Error err = c->rw->ReadFull(pre)) {
    readRPCReq r;
    r.hdr = hdr;
    r.err = AsRPC(err, rpcstatus::kUnreachable);
    if (auto v = log::V(3)) v.Infof("%v.startReadRPC() = %+v", c->String(), r.String());
    return r;
  }
  return startReadRPC2(c, hdr, pre);
}

// Undoes packRPC's steps in reverse: protection first, then the token, then compression. Any
// failure frees the record, so the caller must not use msg after an error.
platform::Error finishUnpackRPC(AuthInfo* authInfo, rpc::Message*& msg,
                                google::protobuf::Message* hdr, int64_t limit) {
  platform::Error err = [&]() -> platform::Error {
    RPC_Request* req = AsRequest(hdr);
    RPC_Response* resp = req ? nullptr : AsResponse(hdr);
    const RPC_SecurityHeader* sh = nullptr;
    if (req && req->has_sec_header()) sh = &req->sec_header();
    if (resp && resp->has_sec_header()) sh = &resp->sec_header();
    msg->signed_ = sh != nullptr;
    msg->encrypted = sh && sh->protection_type() >= 1;
    // Copied out now because an encrypted frame clears hdr below, which would invalidate sh.
    const int64_t deleg = sh ? sh->delegation() : 0;

    if (msg->encrypted) {
      // Gives Decrypt an empty slice starting at the ciphertext, so the plaintext can land in the
      // frame's own buffer.
      const size_t at = static_cast<size_t>(msg->pay.data() - msg->buf.data());
      auto opened = authInfo->Decrypt(msg->buf.slice(at, 0), msg->pay);
      if (!opened.ok()) return opened.error();
      if (opened->storage() != msg->buf.storage()) {
        // The plaintext landed outside the frame's buffer: it becomes the
        // record's buffer so that it lives as long as the record.
        Buf old = std::move(msg->buf);
        msg->buf = *opened;
        buffree(old);
      }
      std::span<uint8_t> plain = opened->span();
      auto [s, k] = GetVarint(plain);
      if (k == 0)
        return platform::NewError("rpc: could not parse varint header size in encrypted payload");
      const int64_t S = static_cast<int64_t>(s);
      const int64_t left = static_cast<int64_t>(plain.size() - k);
      // A varint above the signed 64-bit range turns negative in the cast, so both tests are
      // needed before the lengths are used to slice.
      if (S < 0 || S > left) {
        return platform::NewError(platform::Sprintf(
            "rpc: %d-byte encrypted header larger than %d-byte remaining data", S, left));
      }
      msg->hdr = plain.subspan(k, static_cast<size_t>(S));
      msg->pay = plain.subspan(k + static_cast<size_t>(S));
      // Saved before hdr is overwritten. The type and id seen in the clear must equal those inside
      // the ciphertext, or the frame is rejected.
      const msgHdr clear = getHdr(hdr);
      hdr->Clear();
      if (platform::Error e = prototext::Unmarshal(SV(msg->hdr), hdr)) return e;
      const msgHdr inner = getHdr(hdr);
      if (!(inner == clear)) {
        return platform::NewError(platform::Sprintf(
            "rpc: encrypted message header does not match plaintext message header: %v != %v",
            inner.String(), clear.String()));
      }
    } else if (msg->signed_) {
      const size_t s = static_cast<size_t>(std::max(authInfo->SignatureLen(), 0));
      if (msg->pay.size() < s) {
        return platform::NewError(platform::Sprintf(
            "rpc: %d-byte signed payload shorter than %d-byte signature", msg->pay.size(), s));
      }
      std::span<const uint8_t> sig = msg->pay.last(s);
      // The signature is cut off first, so the verified range runs from the header's start to the
      // token's end, the same bytes packRPC signed.
      msg->pay = msg->pay.first(msg->pay.size() - s);
      const uint8_t* from = msg->hdr.data();
      const uint8_t* to = msg->pay.data() + msg->pay.size();
      if (platform::Error e = authInfo->Verify(sig, {from, static_cast<size_t>(to - from)})) {
        return e;
      }
      // Opens extensions that packRPC sealed on their own; an encrypted frame carried them inside
      // its full header instead.
      if (req && !req->encrypted_extensions().empty()) {
        auto opened = authInfo->Decrypt(Buf(), Bytes(req->encrypted_extensions()));
        if (!opened.ok()) return opened.error();
        req->set_encrypted_extensions(reinterpret_cast<const char*>(opened->data()),
                                      opened->size());
      }
    }
    req = AsRequest(hdr);
    resp = req ? nullptr : AsResponse(hdr);
    // Read after decryption, when hdr holds the full header rather than the clear copy.
    msg->privacyBoosted = req && req->payload_display_when_private();

    if (deleg != 0) {
      if (deleg < 0 || deleg > static_cast<int64_t>(msg->pay.size())) {
        return platform::NewError(
            platform::Sprintf("rpc: invalid value for delegation byte size %d (payload size: %d)",
                              deleg, msg->pay.size()));
      }
      // The token is the tail of what remains: with 100 bytes and a size of 20, the payload keeps
      // the first 80. It is a view into the record's buffer, not a copy.
      msg->delegationToken = msg->pay.last(static_cast<size_t>(deleg));
      msg->pay = msg->pay.first(msg->pay.size() - static_cast<size_t>(deleg));
    }

    const int32_t format = req ? req->payload_format() : (resp ? resp->payload_format() : 0);
    if (format == 1) {
      size_t n = 0;
      const char* in = reinterpret_cast<const char*>(msg->pay.data());
      if (!snappy::GetUncompressedLength(in, msg->pay.size(), &n)) {
        return platform::NewError("snappy: corrupt input");
      }
      // The declared size is checked before memory is allocated for it. The min keeps a huge size
      // from turning negative in the cast and slipping under the limit.
      if (static_cast<int64_t>(std::min<size_t>(n, INT64_MAX)) > limit) return TooLarge(n, limit);
      GrowZbuf(msg, n);
      if (!snappy::RawUncompress(in, msg->pay.size(), reinterpret_cast<char*>(msg->zbuf.data()))) {
        return platform::NewError("snappy: corrupt input");
      }
      // Uses n and not the buffer's size, because a reused zbuf may be longer than this payload.
      msg->pay = {msg->zbuf.data(), n};
    } else if (format == 2) {
      auto n = quenby::DecompressedSize(SV(msg->pay));
      if (!n.ok()) return n.error();
      if (static_cast<int64_t>(std::min<size_t>(*n, INT64_MAX)) > limit) return TooLarge(*n, limit);
      GrowZbuf(msg, *n);
      quenby::DecodeResult d = quenby::Decompress(
          std::span<char>(reinterpret_cast<char*>(msg->zbuf.data()), *n), SV(msg->pay));
      if (d.err) return d.err;
      msg->pay = {msg->zbuf.data(), d.n};
    }
    return platform::Error();
  }();
  if (err) msgfree(msg);
  return err;
}

// Takes over msg in every case: a failure passed in or found here frees it and returns null, and
// success hands it back to the caller.
std::pair<rpc::Message*, platform::Error> finishReadRPC(conn* c, google::protobuf::Message* hdr,
                                                        rpc::Message* msg, int64_t n,
                                                        platform::Error err) {
  if (err) {
    msgfree(msg);
    return {nullptr, std::move(err)};
  }
  // Taken before unpacking, which shrinks the payload span and may point it at decompressed data.
  const int64_t R = static_cast<int64_t>(msg->pay.size());
  if (platform::Error e = finishUnpackRPC(c->authInfo.get(), msg, hdr, c->recvLimit)) {
    return {nullptr, e};
  }
  // A view of the final payload, so it is good only while the record and its buffers live.
  msg->hd.Pay = SV(msg->pay);
  msg->hd.WireLen = n;
  msg->hd.WirePayLen = R;
  msg->hd.PayLen = static_cast<int64_t>(msg->pay.size());
  return {msg, platform::Error()};
}

}  // namespace zb::rpc
