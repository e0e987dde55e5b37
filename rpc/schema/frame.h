// Frame-level helpers of the internal RPC protocol: the plain-frame header
// checksum, the clear copies of headers in encrypted frames, the 12-byte
// preamble and the framing of auth packets. The layout is in
// frame_format.h.
//
//   std::string section = rpcschema::ChecksummedHeader(header_bytes, payload);
//   auto header = rpcschema::CheckChecksum(section, payload);  // checksum cut off
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/rpc/rpc.pb.h"
#include "platform/error.h"
#include "platform/result.h"
#include "rpc/schema/frame_format.h"

namespace zb::rpcschema {

// Adler-32 (start value 1) of `a` followed by `b`.
uint32_t Adler32(std::string_view a, std::string_view b = {});

// The header section of a plain frame: the checksum field over `header`
// (encoded without field 14) and `payload` (as sent), then `header`.
std::string ChecksummedHeader(std::string_view header, std::string_view payload);
// The same, appended to `out`.
void AppendChecksummedHeader(std::string* out, std::string_view header, std::string_view payload);

// The header bytes to decode from a received header section, with a leading
// checksum field checked and cut off (a section without one comes back
// whole). A mismatch logs "RPC: bad adler32 checksum: <received>, <computed>"
// at ERROR and fails with RPC code 5 "header/payload checksum mismatch"; a
// header-only checksum field cut short fails with RPC code 5 too. Either
// failure makes the frame unreadable.
platform::Result<std::string_view> CheckChecksum(std::string_view section,
                                                 std::string_view payload);

// The copy of a header that an encrypted frame sends in the clear: only the
// fields a receiver needs before decryption.
RPC_Request ClearCopy(const RPC_Request& h);
RPC_Response ClearCopy(const RPC_Response& h);

// The hash behind the check word; replaceable so that tests can reach the
// reserved value.
using Hash32Func = uint32_t (*)(std::string_view bytes, uint32_t seed);

// The check word of the first 8 preamble bytes; never 0xFFFFFFFF.
uint32_t CheckWord(std::string_view first8, Hash32Func hash = nullptr);
// The 12-byte preamble of a frame.
std::string EncodePreamble(uint32_t header_size, uint32_t rest_size, Hash32Func hash = nullptr);

enum class PreambleKind {
  kAuthPacket,  // both first words 0xFFFFFFFF
  kFrame,       // two lengths and a matching check word
  kHTTP,        // the peer answered in HTTP ("HTTP/...")
  kCorrupt,     // none of these
};
struct Preamble {
  PreambleKind kind = PreambleKind::kCorrupt;
  uint32_t header_size = 0;  // frames
  uint32_t rest_size = 0;    // frames
  // Auth packets: the length word read as a signed 32-bit number.
  int32_t auth_size = 0;
};
// What 12 received bytes announce (fewer bytes are corrupt unless they
// start an HTTP answer).
Preamble ClassifyPreamble(std::string_view bytes, Hash32Func hash = nullptr);

// The size of the auth message an auth-packet preamble announces. Fails with
// RPC code 5 "auth message too long" for a negative size or one above
// kMaxAuthMessageSize, so the caller reads and allocates nothing.
platform::Result<size_t> AuthMessageSize(const Preamble& p);

// A whole auth packet: the preamble and the encoded message. Fails without
// output when a required field is missing, and with RPC code 5 "auth message
// too long" past the length word's range.
platform::Result<std::string> EncodeAuthPacket(const RPC_AuthMessage& m);
// Clears `m` and decodes an auth message into it; a missing required field
// is an error.
platform::Error DecodeAuthMessage(std::string_view body, RPC_AuthMessage* m);

// A status error of the RPC space.
platform::Error RPCError(int64_t code, std::string msg);

}  // namespace zb::rpcschema
