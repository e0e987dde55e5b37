// Header checksums, clear copies, the preamble and auth-packet framing.
#include "rpc/schema/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hash/hash.h"
#include "base/status/status.h"
#include "net/rpc/rpc.pb.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "testing/logcapture.h"
#include "testing/matchers.h"

namespace zb::rpcschema {
namespace {

using testutil::ErrorIs;
using testutil::IsOk;

// Taking int lets values above 0x7F stand in the braces, where a signed char would make them a
// narrowing error.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Kept separate from the library's own PutLE32, so a byte-order mistake there cannot cancel itself
// out in the expectations.
std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST(Checksum, WritesTheChecksumFieldFirst) {
  // Worked by hand, the low sum is 1 + 8 + 1 = 10 (0x0a) and the high sum is 9 + 10 = 19 (0x13).
  // The word 0x0013000a is therefore stored as 0a 00 13 00 behind the tag.
  EXPECT_EQ(ChecksummedHeader(Bytes({0x08, 0x01}), ""),
            Bytes({0x75, 0x0a, 0x00, 0x13, 0x00, 0x08, 0x01}));
  const std::string hc = Bytes({0x08, 0x01, 0x11, 0, 0, 0, 0, 0, 0, 0, 0});
  // The low sum is 1 + 8 + 1 + 17 = 27 (0x1b). The high sum is 9 + 10 + 27 = 46, and the eight
  // zero bytes add 27 each, giving 262 (0x0106).
  EXPECT_EQ(ChecksummedHeader(hc, "").substr(0, 5), Bytes({0x75, 0x1b, 0x00, 0x06, 0x01}));
  // The payload counts as sent.
  EXPECT_NE(ChecksummedHeader(hc, "x"), ChecksummedHeader(hc, ""));
  // The field decodes as the header's own checksum.
  RPC_Request r;
  // The tag byte makes the checksum an ordinary fixed32 field, so the codec can read the whole
  // section without cutting anything off.
  ASSERT_THAT(prototext::Unmarshal(ChecksummedHeader(hc, ""), &r), IsOk());
  EXPECT_EQ(r.checksum(), 0x0106001bu);
  EXPECT_EQ(r.type(), RPC_Request::HEALTH_CHECK);
}

TEST(Checksum, ChecksWhatWasWrittenAndCutsItOff) {
  const std::string header = Bytes({0x08, 0x04, 0x11, 1, 2, 3, 4, 5, 6, 7, 8});
  const std::string payload = "payload bytes";
  const std::string section = ChecksummedHeader(header, payload);
  auto got = CheckChecksum(section, payload);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, header);

  testutil::LogCapture logs;
  // Treats section and payload as one range and flips one bit in each byte after the tag. The
  // section has 5 + 11 = 16 bytes and the payload 13, so i = 16 is the first payload byte and 28
  // the last.
  for (size_t i = 0; i < section.size() + payload.size(); ++i) {
    std::string s = section;
    std::string p = payload;
    char& b = i < s.size() ? s[i] : p[i - s.size()];
    if (i == 0) continue;  // the tag byte decides whether there is a checksum
    b = static_cast<char>(b ^ 0x40);
    auto bad = CheckChecksum(s, p);
    EXPECT_FALSE(bad.ok()) << "byte " << i;
    if (!bad.ok()) {
      EXPECT_EQ(status::FromError(bad.error()).first->msg, "header/payload checksum mismatch");
      EXPECT_EQ(status::SpaceName(status::FromError(bad.error()).first.get()), "RPC");
      EXPECT_EQ(status::FromError(bad.error()).first->code, 5);
    }
  }
  // The match stops at 0x because the received and computed values differ from one flipped byte to
  // the next.
  EXPECT_FALSE(logs.Matching("E RPC: bad adler32 checksum: 0x").empty());
}

TEST(Checksum, HeaderOnlyFormAndShortSections) {
  testutil::LogCapture quiet;
  const std::string header = Bytes({0x08, 0x01, 0x18, 0x07});
  std::string section = Bytes({0xAD, 0x01}) + LE32(Adler32(header)) + header;
  auto got = CheckChecksum(section, "the payload is not covered");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, header);
  // The field takes indexes 0 to 5, so index 7 is the second header byte; the stored checksum no
  // longer fits it.
  section[7] ^= 1;
  EXPECT_FALSE(CheckChecksum(section, "").ok());

  // Five bytes starting 0xAD cannot hold the field: unreadable, and nothing
  // past the section is looked at.
  const std::string five = Bytes({0xAD, 0x01, 0, 0, 0});
  auto cut = CheckChecksum(std::string_view(five), "");
  EXPECT_FALSE(cut.ok());

  // Four bytes or fewer are decoded as they are, whatever they start with.
  for (const std::string& s : {Bytes({0x75, 1, 2, 3}), Bytes({0xAD, 1}), std::string()}) {
    auto r = CheckChecksum(s, "p");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, s);
  }
  // Any other first byte: no checksum.
  auto plain = CheckChecksum(Bytes({0x08, 0x01, 0x18, 0x07, 0x20, 0x01}), "p");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->size(), 6u);
}

TEST(ClearCopy, RequestKeepsOnlyTheListedFields) {
  RPC_Request r;
  r.set_type(4);
  r.set_id(7);
  r.set_method("/S.M");
  r.set_deadline(1.5);
  r.set_suppress_dups(true);
  r.set_trace_mask(3);
  r.set_global_id(9);
  r.set_desired_format(1);
  r.set_streaming(true);
  r.set_original_payload_size(100);
  r.mutable_sec_header()->set_session_id(11);
  r.mutable_sec_header()->set_protection_type(1);
  // From here to privacy_context the fields are outside the copied list. They are set so that the
  // expected text would expose any of them reaching the clear copy.
  r.set_payload_format(1);
  r.mutable_traced_info()->set_parent_span_id(5);
  r.mutable_veltrum_context()->set_tracking_tag("t");
  r.set_package_name("pkg");
  r.set_payload_display_when_private(true);
  r.mutable_privacy_context();
  rpc::StreamHeader* sh = r.mutable_stream_header();
  sh->set_sequence(2);
  // This and the status below are stream fields the copy must drop, although their neighbours are
  // kept.
  sh->set_tokens(50);
  sh->set_end_of_data(true);
  sh->set_end_of_stream(true);
  sh->set_pure_control_message(true);
  sh->set_initial_client_tokens(10);
  sh->set_initial_server_tokens(20);
  sh->set_message_based_tokens(true);
  sh->mutable_status()->set_code(3);

  // Comparing the whole text catches an extra field as well as a missing one.
  EXPECT_EQ(
      prototext::TextString(ClearCopy(r)),
      "type:4  id:7  method:\"/S.M\"  deadline:1.5  suppress_dups:true  trace_mask:3  global_id:9  "
      "desired_format:1  sec_header:{session_id:11  protection_type:1}  streaming:true  "
      "stream_header:{sequence:2  end_of_data:true  end_of_stream:true  pure_control_message:true  "
      "initial_client_tokens:10  initial_server_tokens:20  message_based_tokens:true}  "
      "original_payload_size:100");
}

TEST(ClearCopy, ResponseKeepsPayloadFormatAndDropsTokenUnit) {
  RPC_Response r;
  r.set_type(4);
  r.set_status(6);
  r.set_id(7);
  r.set_error_detail("secret detail");
  r.set_app_code(2);
  r.set_server_elapsed(0.5);
  r.set_server_id(8);
  r.set_server_start(2.5);
  r.set_payload_format(1);
  // The copy tests presence, not value, so an explicit false must still show up as
  // final_response:false.
  r.set_final_response(false);
  r.set_seqno(3);
  r.set_error_code(4);
  r.set_error_space("S");
  r.set_canonical_code(13);
  r.set_original_payload_size(9);
  r.mutable_sec_header()->set_session_id(1);
  r.mutable_error_payload();
  r.mutable_response_extensions();
  r.mutable_stream_header()->set_sequence(1);
  // A request would keep this field, but the response overload passes false to
  // CopyClearStreamFields, so only sequence remains in the expected stream header.
  r.mutable_stream_header()->set_message_based_tokens(true);
  r.mutable_stream_header()->set_tokens(4);

  EXPECT_EQ(
      prototext::TextString(ClearCopy(r)),
      "type:4  status:6  id:7  app_code:2  server_elapsed:0.5  server_id:8  server_start:2.5  "
      "payload_format:1  sec_header:{session_id:1}  final_response:false  error_code:4  "
      "error_space:\"S\"  "
      "canonical_code:13  stream_header:{sequence:1}  original_payload_size:9");
}

// Forces CheckWord into its substitution branch, which would otherwise need an input that happens
// to hash to all ones.
uint32_t AllOnes(std::string_view, uint32_t) { return 0xFFFFFFFF; }
// Gives a word that needs no substitution, to show that a replaced hash is used for both writing
// and reading.
uint32_t Fixed(std::string_view, uint32_t) { return 0x01020304; }

TEST(Preamble, CheckWordAndClassification) {
  const std::string p = EncodePreamble(10, 300);
  ASSERT_EQ(p.size(), kPreambleSize);
  EXPECT_EQ(p.substr(0, 8), LE32(10) + LE32(300));
  // The seed is written out instead of using kPreambleSeed, so a change to that constant, which
  // would break the wire format, fails here.
  EXPECT_EQ(p.substr(8), LE32(hash::Hash32BytesWithSeed(p.substr(0, 8), 314159265)));
  Preamble c = ClassifyPreamble(p);
  EXPECT_EQ(c.kind, PreambleKind::kFrame);
  EXPECT_EQ(c.header_size, 10u);
  EXPECT_EQ(c.rest_size, 300u);

  // A hash of all ones is written one less, and read back as matching.
  const std::string odd = EncodePreamble(1, 2, &AllOnes);
  EXPECT_EQ(odd.substr(8), LE32(0xFFFFFFFE));
  EXPECT_EQ(ClassifyPreamble(odd, &AllOnes).kind, PreambleKind::kFrame);
  EXPECT_EQ(ClassifyPreamble(EncodePreamble(1, 2, &Fixed), &Fixed).kind, PreambleKind::kFrame);

  std::string flipped = p;
  // Byte 3 is the top byte of the header length, so this raises it from 10 to 10 + 2^24 while the
  // check word stays as it was.
  flipped[3] ^= 1;
  EXPECT_EQ(ClassifyPreamble(flipped).kind, PreambleKind::kCorrupt);
  // This input is longer than 12 bytes, so it is first tried as an auth packet and a frame. The
  // bare five-byte prefix below skips those tests and is still recognized.
  EXPECT_EQ(ClassifyPreamble("HTTP/1.1 400 Bad Request\r\n").kind, PreambleKind::kHTTP);
  EXPECT_EQ(ClassifyPreamble("HTTP/").kind, PreambleKind::kHTTP);
  EXPECT_EQ(ClassifyPreamble("short").kind, PreambleKind::kCorrupt);

  Preamble auth = ClassifyPreamble(LE32(0xFFFFFFFF) + LE32(0xFFFFFFFF) + LE32(42));
  EXPECT_EQ(auth.kind, PreambleKind::kAuthPacket);
  EXPECT_EQ(auth.auth_size, 42);
}

TEST(AuthPacket, LengthLimits) {
  struct Case {
    uint32_t word;
    bool ok;
  };
  // The cases sit on both sides of each limit: 1 << 20 is the largest size accepted, and one more
  // is refused. As signed numbers, 0x80000000 is -2147483648 and 0xFFFFFFFF is -1, so both fail
  // the sign test.
  for (const Case& c :
       {Case{0, true}, Case{1 << 20, true}, Case{(1 << 20) + 1, false}, Case{0x7FFFFFFF, false},
        Case{0x80000000, false}, Case{0xFFFFFFFF, false}}) {
    SCOPED_TRACE(c.word);
    Preamble p = ClassifyPreamble(LE32(0xFFFFFFFF) + LE32(0xFFFFFFFF) + LE32(c.word));
    auto n = AuthMessageSize(p);
    EXPECT_EQ(n.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*n, c.word);
    } else {
      EXPECT_THAT(n.error(), ErrorIs("RPC::UNREACHABLE: auth message too long"));
    }
  }
}

TEST(AuthPacket, FramesAndDecodesTheMessage) {
  RPC_AuthMessage m;
  m.set_session_id(77);
  m.set_protocol("ssl");
  // The explicit length keeps the leading zero byte; without it the string would end at once and
  // the token would be empty.
  m.set_token(std::string("\0\1\2", 3));
  auto packet = EncodeAuthPacket(m);
  ASSERT_TRUE(packet.ok()) << packet.error().message();
  Preamble p = ClassifyPreamble(*packet);
  ASSERT_EQ(p.kind, PreambleKind::kAuthPacket);
  auto n = AuthMessageSize(p);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, packet->size() - kPreambleSize);

  RPC_AuthMessage back;
  // The packet carries no error_detail, so this value would survive if decoding merged into the
  // message without clearing it first.
  back.set_error_detail("left over");
  ASSERT_THAT(DecodeAuthMessage(std::string_view(*packet).substr(kPreambleSize), &back), IsOk());
  EXPECT_EQ(back.session_id(), 77u);
  EXPECT_EQ(back.protocol(), "ssl");
  EXPECT_FALSE(back.has_error_detail());

  // Without the required fields nothing is framed or accepted.
  RPC_AuthMessage partial;
  partial.set_session_id(1);
  EXPECT_FALSE(EncodeAuthPacket(partial).ok());
  // SerializePartialAsString skips the check for required fields, which makes it possible to hand
  // the decoder bytes that lack them.
  EXPECT_FALSE(DecodeAuthMessage(partial.SerializePartialAsString(), &back).ok());
}

}  // namespace
}  // namespace zb::rpcschema
