// Valid frames around fuzzed fields, for the fuzz targets of the frame
// reader and the dispatcher: raw bytes almost never pass a preamble's check
// word and a header's checksum, so these targets build both and let the
// fuzzer work on what lies inside. Test code only.
//
// The input is a sequence of records, each
//
//   flags (1 byte) | header length (1 byte) | header |
//   payload length (2 bytes, big-endian) | payload
//
// (a record cut short takes what is there). Without flag 0x01 the header
// bytes are decoded as the header the reading side expects (bytes that do
// not decode give an empty header) and the frame is packed as our writer
// packs it, signed with 0x02, signed and encrypted with 0x04, when the
// session can;
// a header the writer refuses gives no frame. With 0x01 the header bytes go
// out as they stand in a plain frame whose preamble fits them, behind a
// correct checksum field unless 0x08 leaves it out. 0x10 cuts the frame to
// half its length and ends the stream there. At most 32 records are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/rpc/rpc.pb.h"
#include "platform/error.h"
#include "platform/net.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/message.h"
#include "rpc/rpctesting/testauth.h"
#include "rpc/rpctesting/testservice.h"
#include "rpc/schema/frame.h"

namespace zb::rpctesting::fuzzframes {

using namespace ::zb::rpc;

inline constexpr uint8_t kRaw = 0x01;
inline constexpr uint8_t kSigned = 0x02;
inline constexpr uint8_t kEncrypted = 0x04;
inline constexpr uint8_t kNoChecksum = 0x08;
inline constexpr uint8_t kCut = 0x10;
inline constexpr size_t kMaxRecords = 32;

// The session of a fuzz target's connection: the test protocol's, or none
// with the peer named `peer`.
inline std::shared_ptr<AuthInfo> Session(bool secured, std::string_view peer) {
  if (secured) return std::make_shared<testAuth>(testKeys{}, 1);
  return std::make_shared<noAuth>(platform::NewError("no security"), std::string(peer));
}

// The stream of frames the input describes, as a peer of a `server` (or
// client) end with session `auth` would send it.
inline std::string Build(std::string_view in, AuthInfo* auth, bool server) {
  std::string out;
  auto take = [&in](size_t n) {
    std::string_view p = in.substr(0, std::min(n, in.size()));
    in.remove_prefix(p.size());
    return p;
  };
  for (size_t rec = 0; rec < kMaxRecords && !in.empty(); rec++) {
    const uint8_t flags = static_cast<uint8_t>(take(1)[0]);
    const std::string_view lenByte = take(1);
    const std::string_view header = take(lenByte.empty() ? 0 : static_cast<uint8_t>(lenByte[0]));
    const std::string_view payLen = take(2);
    const size_t n =
        payLen.size() < 2
            ? 0
            : (size_t{static_cast<uint8_t>(payLen[0])} << 8 | static_cast<uint8_t>(payLen[1]));
    const std::string_view payload = take(n);
    std::string frame;
    if (flags & kRaw) {
      std::string section = (flags & kNoChecksum) ? std::string(header)
                                                  : rpcschema::ChecksummedHeader(header, payload);
      frame = rpcschema::EncodePreamble(static_cast<uint32_t>(section.size()),
                                        static_cast<uint32_t>(payload.size())) +
              section + std::string(payload);
    } else {
      std::unique_ptr<google::protobuf::Message> h;
      if (server) {
        h = std::make_unique<RPC_Request>();
      } else {
        h = std::make_unique<RPC_Response>();
      }
      if (!h->ParsePartialFromArray(header.data(), static_cast<int>(header.size()))) h->Clear();
      Message* m = msgalloc(1024);
      // An encrypted frame is always signed too.
      m->signed_ = (flags & (kSigned | kEncrypted)) != 0;
      m->encrypted = (flags & kEncrypted) != 0;
      internal::buffer* scratch = internal::getScratch();
      const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
      auto packed = packRPC(auth, scratch, m, h.get(), nullptr, logLimit{},
                            std::span<const uint8_t>(p, payload.size()), false, 0);
      internal::putScratch(scratch);
      if (packed.ok()) {
        frame.assign(reinterpret_cast<const char*>(m->buf.data()) + packed->begin,
                     packed->end - packed->begin);
      }
      msgfree(m);
    }
    if (flags & kCut) {
      out += frame.substr(0, frame.size() / 2);
      break;
    }
    out += frame;
  }
  return out;
}

// The session the mode byte of a frame-reader input names: bit 1 the test
// protocol's signing and sealing, otherwise none.
inline std::shared_ptr<AuthInfo> SessionOf(uint8_t mode) {
  return Session((mode & 2) != 0, "fuzz");
}

// Serves `stream`, as a client with session `auth` sent it, to the test
// service's dispatcher on a server connection whose socket hands it over
// in pieces of `piece` bytes (0: no bound); aborts unless the connection
// has ended once the dispatcher is done.
inline void Serve(std::string stream, size_t piece, const std::shared_ptr<AuthInfo>& auth) {
  auto c = std::make_shared<conn>(true, std::make_unique<memSocket>(std::move(stream), piece),
                                  "127.0.0.1:9", "", auth);
  // Keeps a single input from asking for much memory.
  c->recvLimit = 1 << 20;
  c->init(platform::NetAddress("tcp", "127.0.0.1:8"), 0, false, false, false);
  testservice::Serve(c, {});
  if (!c->dead.Notified()) std::abort();
}

namespace internal {
inline bool Inside(std::span<const uint8_t> v, const Buf& b) {
  if (v.empty()) return true;
  if (b.nil()) return false;
  return v.data() >= b.data() && v.data() + v.size() <= b.data() + b.capacity();
}
}  // namespace internal

// Reads up to `rounds` frames of `stream` on the side and session `mode`
// names, the socket handing them over in pieces of (mode >> 2) & 7 bytes,
// and aborts on any broken promise of the reader: a message beside an
// error, more bytes than the stream holds, a payload or token outside the
// frame's buffers, a token on an unsigned frame, a length that disagrees.
inline void ReadAndCheck(const std::string& stream, uint8_t mode,
                         const std::shared_ptr<AuthInfo>& auth, int rounds) {
  const bool server = mode & 1;
  conn c(server, std::make_unique<memSocket>(stream, (mode >> 2) & 7), "fuzz", "", auth);
  // Keeps a single input from asking for much memory.
  c.recvLimit = 1 << 20;
  for (int i = 0; i < rounds; i++) {
    std::unique_ptr<google::protobuf::Message> hdr;
    if (server) {
      hdr = std::make_unique<RPC_Request>();
    } else {
      hdr = std::make_unique<RPC_Response>();
    }
    readRPCReq r = startReadRPC(&c, hdr.get());
    if (r.err && r.msg) std::abort();
    if (r.n > static_cast<int64_t>(stream.size())) std::abort();
    auto [m, err] = finishReadRPC(&c, hdr.get(), r.msg, r.n, r.err);
    if (err) {
      if (m) std::abort();
      break;
    }
    if (!internal::Inside(m->pay, m->buf) && !internal::Inside(m->pay, m->zbuf)) std::abort();
    if (!internal::Inside(m->delegationToken, m->buf)) std::abort();
    if (!m->signed_ && !m->delegationToken.empty()) std::abort();
    if (m->hd.PayLen != static_cast<int64_t>(m->pay.size())) std::abort();
    msgfree(m);
  }
}

}  // namespace zb::rpctesting::fuzzframes
