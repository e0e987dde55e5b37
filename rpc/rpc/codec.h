// The frame codec: packing a frame in place in one pooled buffer and writing
// it through the connection's write queue, and reading a frame in two steps:
// startReadRPC takes it off the socket and parses its header (cheap, on the
// connection's reader task); finishReadRPC verifies or decrypts, splits off
// the delegation token and decompresses (on the task of the call it belongs
// to). The byte layout is in rpc/schema/frame_format.h.
//
//   Message* m = msgalloc(1024);
//   m->signed_ = ...;
//   writeRPCResp w = writeRPC(c, ctx, m, &hdr, &pay, std::nullopt, md, sd, false, false, nullptr,
//                             nullptr);
//   msgfree(m);
//
//   RPC_Response hdr;
//   readRPCReq r = startReadRPC(c, &hdr);
//   auto [m, err] = finishReadRPC(c, &hdr, r.msg, r.n, r.err);
//   ... m->pay, m->delegationToken ...
//   msgfree(m);
//
// A packed frame sits in the message's buffer behind a front room of
// 2·S + 54 bytes (S the header's size): the payload is encoded straight to
// its place there, the header is encoded at the buffer's start and moved
// once to end where the payload begins, and the preamble goes in front of
// it. Protection (checksum, signature, encryption) works in place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <google/protobuf/message.h>

#include "base/protoraw/protoraw.h"
#include "base/status/status.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/result.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/message.h"

namespace zb::rpc {

struct MethodDesc;
struct StreamDesc;

// The largest frame a writer emits and the largest length a reader takes.
inline constexpr int64_t kMaxFrameSize = 2147483647;

// The (type, id) pair of a header; "{REQUEST 2}".
struct msgHdr {
  int32_t typ = 0;
  uint64_t id = 0;
  std::string String() const;
  bool operator==(const msgHdr&) const = default;
};

// A frame header to pack: an RPC_Request, an RPC_Response, or headers
// encoded once (the health checks), which are copied as they are.
struct frameHeader {
  frameHeader(google::protobuf::Message* m) : msg(m) {}    // NOLINT: implicit by design
  frameHeader(const protoraw::Message* raw) : raw(raw) {}  // NOLINT: implicit by design
  google::protobuf::Message* msg = nullptr;
  const protoraw::Message* raw = nullptr;
};

// How many payload bytes a frame keeps for the call hooks.
struct logLimit {
  int64_t n = 0;
  bool has = false;
};

// What the first read step hands to the second.
struct readRPCReq {
  google::protobuf::Message* hdr = nullptr;
  Message* msg = nullptr;
  int64_t n = 0;  // bytes taken from the socket for this frame
  platform::Error err;
  std::string String() const;
};

struct writeRPCResp {
  int64_t n = 0;  // frame bytes handed to the writer
  status::StatusPtr st;
  bool encodeFailure = false;    // packing failed, nothing was written
  bool timeout = false;          // the caller gave up waiting
  bool completeTimeout = false;  // ... before any byte of the frame was written
  std::optional<std::string> payCopy;
  std::string String() const;
};

// A packed frame: bytes [begin, end) of the message's buffer.
struct packedFrame {
  size_t begin = 0;
  size_t end = 0;
  std::optional<std::string> payCopy;
};

namespace internal {

// The process-wide pool of scratch records that packing views the front
// room through.
struct buffer {
  Buf list;
};
buffer* getScratch();
void putScratch(buffer* b);

// The room kept in front of the payload for a header of `s` bytes.
inline size_t frontRoom(size_t s) { return 2 * s + 54; }
// Ends the process when a header of `m` bytes and the preamble do not fit
// into a front room of `f` bytes.
void checkFrontRoom(size_t m, size_t f);
// The error for a frame of `w` bytes, or none when it may be written.
platform::Error frameSizeError(int64_t w);
// The preamble's check word over its first 8 bytes; tests may replace the
// hash to reach the reserved value.
uint32_t checkWord(const uint8_t* first8);

}  // namespace internal

// The frame for `hdr` and the payload (`pay`, else `payBytes`, else none)
// inside `msg->buf`.
platform::Result<packedFrame> packRPC(AuthInfo* authInfo, internal::buffer* scratch, Message* msg,
                                      frameHeader hdr, const google::protobuf::Message* pay,
                                      logLimit limit,
                                      std::optional<std::span<const uint8_t>> payBytes,
                                      bool copyPayload, int32_t format);

// Packs and writes one frame. With `async` the frame is copied and queued,
// and the call returns at once. With `detach`, a frame whose write could
// only be waited for (`ctx` endless, no `stop`) and that queues behind a
// running batch is left to that batch: the call returns with `n` the frame's
// size, and a failed write later goes to `failed` (writerList::WriteDetached).
// `format` none means 0.
writeRPCResp writeRPC(conn* c, const platform::ContextPtr& ctx, Message* msg, frameHeader hdr,
                      const google::protobuf::Message* pay,
                      std::optional<std::span<const uint8_t>> payBytes, const MethodDesc* md,
                      const StreamDesc* sd, bool copyPayload, bool async,
                      const platform::Event* stop, const int32_t* format, bool detach = false,
                      detachedFailure failed = {});

// Reads one frame and parses its header into `hdr` (an RPC_Response on a
// client connection, an RPC_Request on a server connection).
readRPCReq startReadRPC(conn* c, google::protobuf::Message* hdr);
// The part of startReadRPC after the 12 preamble bytes have been read.
readRPCReq startReadRPC2(conn* c, google::protobuf::Message* hdr, const uint8_t preamble[12]);
// Checks and cuts a leading checksum field, then parses the header.
platform::Error startUnpackRPC(AuthInfo* authInfo, Message* msg, google::protobuf::Message* hdr);

// The second step: on success the message's pay and delegationToken are
// final; on failure the message has been freed.
std::pair<Message*, platform::Error> finishReadRPC(conn* c, google::protobuf::Message* hdr,
                                                   Message* msg, int64_t n, platform::Error err);
// Frees the message on failure. Decoded payloads above `limit` bytes are
// refused before anything is allocated for them.
platform::Error finishUnpackRPC(AuthInfo* authInfo, Message*& msg, google::protobuf::Message* hdr,
                                int64_t limit);

// (type, id) of an RPC_Request or RPC_Response; any other type ends the
// process.
msgHdr getHdr(const google::protobuf::Message* hdr);
// The copy of a header that travels in clear in front of an encrypted frame.
std::unique_ptr<google::protobuf::Message> redactHeader(const google::protobuf::Message* hdr);

}  // namespace zb::rpc
