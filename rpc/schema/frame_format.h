// The layout of an internal RPC frame and of an auth packet, shared by
// whoever writes and whoever reads them.
//
// Every frame starts with a 12-byte preamble of three little-endian
// unsigned 32-bit words:
//
//   bytes 0-3   length of the header section
//   bytes 4-7   length of the rest of the frame (payload, token, signature)
//   bytes 8-11  check word: Hash32BytesWithSeed(bytes 0-7, 314159265),
//               0xFFFFFFFF written as 0xFFFFFFFE
//
// An auth packet, which carries one RPC_AuthMessage before the connection
// is authenticated, has 0xFFFFFFFF in the first two words and the length of
// the encoded message in the third, then the message.
//
// The header section of a plain frame (neither signed nor encrypted) starts
// with the checksum field: the tag byte 0x75 (field 14, fixed32) and a
// little-endian Adler-32 over the rest of the header and the payload as
// sent. A header section starting 0xAD (the first byte of field 21's tag
// 0xAD 0x01) carries at bytes 2-5 an Adler-32 of the rest of the header
// alone; it is read, never written. A header section of 4 bytes or fewer is
// never checked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zb::rpcschema {

inline constexpr size_t kPreambleSize = 12;
inline constexpr uint32_t kPreambleSeed = 314159265;
// A check word that would collide with the auth marker.
inline constexpr uint32_t kReservedCheckWord = 0xFFFFFFFF;
inline constexpr uint32_t kSubstituteCheckWord = 0xFFFFFFFE;
inline constexpr uint32_t kAuthMarker = 0xFFFFFFFF;

// The largest auth message a reader accepts. Handshake messages are small;
// anything beyond this, announced before the peer is authenticated, is
// refused before a byte of it is read or allocated.
inline constexpr int64_t kMaxAuthMessageSize = int64_t{1} << 20;
// The largest auth message a writer can frame (the length word's range).
inline constexpr int64_t kMaxAuthPacketSize = 2147483647;

// The checksum field of a plain frame.
inline constexpr uint8_t kChecksumTag = 0x75;
inline constexpr size_t kChecksumFieldSize = 5;
// The header-only checksum field: two tag bytes, then the checksum.
inline constexpr uint8_t kHeaderChecksumTag = 0xAD;
inline constexpr size_t kHeaderChecksumFieldSize = 6;
// Header sections this short are decoded without any checksum test.
inline constexpr size_t kUncheckedHeaderSize = 4;

}  // namespace zb::rpcschema
