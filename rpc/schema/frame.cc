/*
 * Builds and checks the bytes that frame RPC messages, with no I/O and no state kept between
 * calls. A sender makes the preamble with EncodePreamble and the header section with
 * ChecksummedHeader; a receiver runs ClassifyPreamble on the first 12 bytes and, for a plain
 * frame, CheckChecksum on the header section and payload. Auth packets reuse the 12 bytes with two
 * marker words, and AuthMessageSize must accept their announced length before it is used. Failures
 * found here are RPC-space errors, while codec errors are passed on as they are.
 */
#include "rpc/schema/frame.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/hash/hash.h"
#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "platform/adler32.h"
#include "platform/prototext/codec.h"

namespace zb::rpcschema {
namespace internal {

// Shifting rather than copying memory makes the byte order independent of the host: 0x01020304 is
// written as 04 03 02 01. The caller must provide four writable bytes at p.
void PutLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetLE32(std::string_view s, size_t at) {
  uint32_t v = 0;
  // The cast stops a signed char such as 0xFF from sign-extending over the higher bits. The caller
  // must ensure that at + 4 does not exceed s.size().
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

uint32_t HouseHash(std::string_view bytes, uint32_t seed) {
  return hash::Hash32BytesWithSeed(bytes, seed);
}

uint32_t AdlerUpdate(uint32_t adler, std::string_view s) { return platform::Adler32(adler, s); }

// The has_ tests preserve presence, so an unset field stays unset instead of becoming an explicit
// default. Fields not listed, such as tokens and status, are withheld.
void CopyClearStreamFields(const rpc::StreamHeader& from, rpc::StreamHeader* to,
                           bool message_based_tokens) {
  if (from.has_sequence()) to->set_sequence(from.sequence());
  if (from.has_end_of_data()) to->set_end_of_data(from.end_of_data());
  if (from.has_end_of_stream()) to->set_end_of_stream(from.end_of_stream());
  if (from.has_pure_control_message()) to->set_pure_control_message(from.pure_control_message());
  if (from.has_initial_client_tokens()) to->set_initial_client_tokens(from.initial_client_tokens());
  if (from.has_initial_server_tokens()) to->set_initial_server_tokens(from.initial_server_tokens());
  if (message_based_tokens && from.has_message_based_tokens()) {
    to->set_message_based_tokens(from.message_based_tokens());
  }
}

}  // namespace internal

platform::Error RPCError(int64_t code, std::string msg) {
  return status::Err(std::make_shared<status::Status>(rpcstatus::RPCSpace(), code, std::move(msg)));
}

uint32_t Adler32(std::string_view a, std::string_view b) {
  // Feeding the first result into the second update gives the checksum of the joined bytes without
  // joining them.
  return internal::AdlerUpdate(internal::AdlerUpdate(1, a), b);
}

void AppendChecksummedHeader(std::string* out, std::string_view header, std::string_view payload) {
  char field[kChecksumFieldSize];
  field[0] = static_cast<char>(kChecksumTag);
  internal::PutLE32(field + 1, Adler32(header, payload));
  out->append(field, sizeof field);
  out->append(header);
}

std::string ChecksummedHeader(std::string_view header, std::string_view payload) {
  std::string out;
  out.reserve(kChecksumFieldSize + header.size());
  AppendChecksummedHeader(&out, header, payload);
  return out;
}

platform::Result<std::string_view> CheckChecksum(std::string_view section,
                                                 std::string_view payload) {
  // This also bounds the reads below: past this point there are at least five bytes, enough for a
  // tag and the checksum at offset 1.
  if (section.size() <= kUncheckedHeaderSize) return section;
  const auto first = static_cast<uint8_t>(section[0]);
  uint32_t received = 0;
  uint32_t computed = 0;
  std::string_view header;
  if (first == kChecksumTag) {
    received = internal::GetLE32(section, 1);
    header = section.substr(kChecksumFieldSize);
    computed = Adler32(header, payload);
  } else if (first == kHeaderChecksumTag) {
    // Five bytes pass the earlier size test, but this form reads offsets 2 to 5 and so needs six.
    if (section.size() < kHeaderChecksumFieldSize) {
      return RPCError(rpcstatus::kUnreachable, "header checksum field cut short");
    }
    received = internal::GetLE32(section, 2);
    header = section.substr(kHeaderChecksumFieldSize);
    computed = Adler32(header);
  } else {
    return section;
  }
  if (received != computed) {
    log::Errorf("RPC: bad adler32 checksum: %#x, %#x", received, computed);
    return RPCError(rpcstatus::kUnreachable, "header/payload checksum mismatch");
  }
  // The result is a view into section, so the caller's buffer must outlive it.
  return header;
}

// Works as an allow-list: a field added to the message stays out of the clear copy until a line
// for it is added here.
RPC_Request ClearCopy(const RPC_Request& h) {
  RPC_Request c;
  if (h.has_type()) c.set_type(h.type());
  if (h.has_id()) c.set_id(h.id());
  if (h.has_method()) c.set_method(h.method());
  if (h.has_deadline()) c.set_deadline(h.deadline());
  if (h.has_suppress_dups()) c.set_suppress_dups(h.suppress_dups());
  if (h.has_trace_mask()) c.set_trace_mask(h.trace_mask());
  if (h.has_global_id()) c.set_global_id(h.global_id());
  if (h.has_desired_format()) c.set_desired_format(h.desired_format());
  if (h.has_streaming()) c.set_streaming(h.streaming());
  if (h.has_original_payload_size()) c.set_original_payload_size(h.original_payload_size());
  // Unlike the stream header, the security header is copied whole, with whatever subfields it has.
  if (h.has_sec_header()) *c.mutable_sec_header() = h.sec_header();
  if (h.has_stream_header()) {
    internal::CopyClearStreamFields(h.stream_header(), c.mutable_stream_header(), true);
  }
  return c;
}

RPC_Response ClearCopy(const RPC_Response& h) {
  RPC_Response c;
  if (h.has_type()) c.set_type(h.type());
  if (h.has_status()) c.set_status(h.status());
  if (h.has_id()) c.set_id(h.id());
  if (h.has_app_code()) c.set_app_code(h.app_code());
  if (h.has_server_elapsed()) c.set_server_elapsed(h.server_elapsed());
  if (h.has_server_id()) c.set_server_id(h.server_id());
  if (h.has_server_start()) c.set_server_start(h.server_start());
  if (h.has_payload_format()) c.set_payload_format(h.payload_format());
  if (h.has_final_response()) c.set_final_response(h.final_response());
  if (h.has_error_space()) c.set_error_space(h.error_space());
  if (h.has_error_code()) c.set_error_code(h.error_code());
  if (h.has_canonical_code()) c.set_canonical_code(h.canonical_code());
  if (h.has_original_payload_size()) c.set_original_payload_size(h.original_payload_size());
  if (h.has_sec_header()) *c.mutable_sec_header() = h.sec_header();
  if (h.has_stream_header()) {
    internal::CopyClearStreamFields(h.stream_header(), c.mutable_stream_header(), false);
  }
  return c;
}

uint32_t CheckWord(std::string_view first8, Hash32Func hash) {
  if (hash == nullptr) hash = &internal::HouseHash;
  const uint32_t w = hash(first8.substr(0, 8), kPreambleSeed);
  // Writer and reader both get their check word here, so a substituted value still compares equal.
  return w == kReservedCheckWord ? kSubstituteCheckWord : w;
}

std::string EncodePreamble(uint32_t header_size, uint32_t rest_size, Hash32Func hash) {
  std::string p(kPreambleSize, '\0');
  internal::PutLE32(p.data(), header_size);
  internal::PutLE32(p.data() + 4, rest_size);
  // Hashes the two lengths just written, so it must come after both writes.
  internal::PutLE32(p.data() + 8, CheckWord(std::string_view(p).substr(0, 8), hash));
  return p;
}

Preamble ClassifyPreamble(std::string_view bytes, Hash32Func hash) {
  Preamble p;
  if (bytes.size() >= kPreambleSize) {
    const uint32_t w0 = internal::GetLE32(bytes, 0);
    const uint32_t w1 = internal::GetLE32(bytes, 4);
    const uint32_t w2 = internal::GetLE32(bytes, 8);
    // The marker words win over the check word, so a frame must not announce 0xFFFFFFFF for both
    // lengths.
    if (w0 == kAuthMarker && w1 == kAuthMarker) {
      p.kind = PreambleKind::kAuthPacket;
      p.auth_size = static_cast<int32_t>(w2);
      return p;
    }
    if (CheckWord(bytes.substr(0, 8), hash) == w2) {
      p.kind = PreambleKind::kFrame;
      p.header_size = w0;
      p.rest_size = w1;
      return p;
    }
  }
  // Stands outside the size test so that inputs shorter than 12 bytes are tried too; substr clamps
  // to what is there.
  if (bytes.substr(0, 5) == "HTTP/") p.kind = PreambleKind::kHTTP;
  return p;
}

platform::Result<size_t> AuthMessageSize(const Preamble& p) {
  if (p.kind != PreambleKind::kAuthPacket) {
    return RPCError(rpcstatus::kUnreachable, "missing expected auth message");
  }
  // The sign test matters for the cast below: a length word of 0xFFFFFFFF arrives as -1 and would
  // become a huge size_t.
  if (p.auth_size < 0 || p.auth_size > kMaxAuthMessageSize) {
    return RPCError(rpcstatus::kUnreachable, "auth message too long");
  }
  return static_cast<size_t>(p.auth_size);
}

platform::Result<std::string> EncodeAuthPacket(const RPC_AuthMessage& m) {
  auto body = prototext::Marshal(m);
  if (!body.ok()) return body.error();
  // The limit covers preamble and body together, so the largest body is 2147483647 - 12 =
  // 2147483635 bytes, which still fits the signed length word.
  if (static_cast<int64_t>(body->size()) + static_cast<int64_t>(kPreambleSize) >
      kMaxAuthPacketSize) {
    return RPCError(rpcstatus::kUnreachable, "auth message too long");
  }
  std::string packet(kPreambleSize, '\0');
  internal::PutLE32(packet.data(), kAuthMarker);
  internal::PutLE32(packet.data() + 4, kAuthMarker);
  internal::PutLE32(packet.data() + 8, static_cast<uint32_t>(body->size()));
  packet.append(*body);
  return packet;
}

platform::Error DecodeAuthMessage(std::string_view body, RPC_AuthMessage* m) {
  // A reused message keeps none of its earlier fields, whether or not the decode succeeds.
  m->Clear();
  return prototext::Unmarshal(body, m);
}

}  // namespace zb::rpcschema
