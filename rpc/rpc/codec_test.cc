/*
 * Checks the frame codec by writing frames over memory or a socket pair and comparing them with
 * frames assembled by hand. The hand-made side uses the schema helpers, so writer and reader are
 * tested apart as well as together. Write packs one frame on a new connection and returns its
 * bytes; Read takes bytes through both read steps and records the message, the error and how far
 * the stream was used. Fault tests corrupt one part of an otherwise valid frame, so that the
 * expected check is the one that fails. The secured tests give both ends one shared auth object,
 * and the last tests cover timeouts, header identities and misuse that ends the process.
 */
#include "rpc/rpc/codec.h"

#include <snappy.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "net/rpc/rpc.pb.h"
#include "platform/fmt.h"
#include "platform/prototext/codec.h"
#include "records/quenby/testenc.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpctesting/testauth.h"
#include "rpc/schema/frame.h"
#include "testing/logcapture.h"
#include "testing/wire.h"

namespace zb::rpc {
using ::zb::rpctesting::memSocket;
using ::zb::rpctesting::RandomTestKeys;
using ::zb::rpctesting::testAuth;
using ::zb::rpctesting::testKeys;
namespace {

using testutil::Hex;
using testutil::Wire;

// Lowest byte first, the order of the preamble words: 7 becomes 07 00 00 00.
std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// Goes from the highest byte down, so bytes 01 02 00 00 give 513. The cast to uint8_t keeps a byte
// of 0x80 or more from being sign-extended over the others. The caller makes sure that four bytes
// exist at `at`; in a frame, offsets 0, 4 and 8 are the header size, the rest size and the check
// word.
uint32_t GetLE32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}
// A view without a copy: the string has to outlive the span and stay unchanged meanwhile.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string Str(std::span<const uint8_t> s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// A preamble for `h` and `r` with a valid check word.
std::string Preamble(uint32_t h, uint32_t r) { return rpcschema::EncodePreamble(h, r); }

// A plain frame around an encoded header and a rest.
std::string PlainFrame(const std::string& header, const std::string& rest) {
  // The section is the checksum field and then the header, 5 bytes longer than the header alone.
  // The preamble has to state the section's size: a 4-byte header gives a first word of 9.
  std::string section = rpcschema::ChecksummedHeader(header, rest);
  return Preamble(section.size(), rest.size()) + section + rest;
}

// The default for plain frames. It carries the error with which signing is refused, and the peer
// name that the refusal's log line shows.
std::shared_ptr<AuthInfo> NoAuth() {
  return std::make_shared<noAuth>(status::Err(Canned().statusSecurityRequiredClient), "peer:1");
}

// A connection whose socket reads `in` and collects what is written.
std::unique_ptr<conn> MemConn(bool side, std::string in, std::shared_ptr<AuthInfo> auth = NoAuth(),
                              size_t chunk = 0) {
  // `side` is true for the server end, which reads requests, and false for the client end, which
  // reads responses.
  return std::make_unique<conn>(side, std::make_unique<memSocket>(std::move(in), chunk), "peer:1",
                                "test", std::move(auth));
}
// The cast is unchecked, so this holds just for connections made by MemConn; those over a socket
// pair own an fdSocket.
memSocket* Sock(conn& c) { return static_cast<memSocket*>(c.fd.get()); }

// Writes one frame on a client (or server) connection over memory and
// returns its bytes.
struct written {
  // After a packing failure `resp` has the status and `bytes` is empty.
  writeRPCResp resp;
  std::string bytes;
};
// The caller's header is changed by the write: writeRPC stores payload_format and
// original_payload_size in it, and several tests rely on reading them back. `encrypt` needs `sign`
// as well, or the process ends.
written Write(bool side, frameHeader hdr, const std::string* payBytes,
              const google::protobuf::Message* pay = nullptr, int32_t format = 0,
              std::shared_ptr<AuthInfo> auth = NoAuth(), bool sign = false, bool encrypt = false,
              std::string token = "") {
  // A new connection for each call, so the collected bytes are this one frame.
  auto c = MemConn(side, "", std::move(auth));
  Message* m = msgalloc(1024);
  m->signed_ = sign;
  m->encrypted = encrypt;
  // The message borrows the token's bytes. `token` is a by-value parameter and lives until the
  // return, past both the write and msgfree.
  if (!token.empty()) {
    m->delegationToken = {reinterpret_cast<uint8_t*>(token.data()), token.size()};
  }
  // Stays empty for a null payBytes, which leaves `pay`, or no payload at all, to writeRPC.
  std::optional<std::span<const uint8_t>> pb;
  if (payBytes) pb = Span(*payBytes);
  written w;
  // Not async: the call returns when the frame has been written, so the socket's bytes can be read
  // straight after.
  w.resp = writeRPC(c.get(), platform::Background(), m, hdr, pay, pb, nullptr, nullptr, false,
                    false, nullptr, &format);
  msgfree(m);
  w.bytes = Sock(*c)->written();
  return w;
}

// Reads one frame from `bytes` with both steps.
struct readBack {
  // Owns the message and frees it at the end of the scope; after a failed read `msg` is null. It
  // is handed to Read by pointer because a copy would free the same message twice.
  platform::Error err;
  int64_t n = 0;
  Message* msg = nullptr;
  size_t consumed = 0;
  ~readBack() { msgfree(msg); }
};
// Runs the steps back to back. An error of the first step is not looked at here but passed on, and
// finishReadRPC returns it with a null message.
void Read(conn& c, google::protobuf::Message* hdr, readBack* out) {
  readRPCReq r = startReadRPC(&c, hdr);
  out->n = r.n;
  auto [m, err] = finishReadRPC(&c, hdr, r.msg, r.n, r.err);
  out->msg = m;
  out->err = err;
  // What the reader took off the stream, not what its buffer holds ahead.
  out->consumed = Sock(c)->consumed() - c.r.Buffered();
}

// With no payload the writer still sets format and size explicitly to 0, so both fields are
// present on the wire.
TEST(PlainFrame, CancelRequestWithoutPayload) {
  RPC_Request req;
  req.set_type(RPC_Request::CANCEL_REQUEST);
  req.set_id(7);
  written w = Write(false, &req, nullptr);
  ASSERT_FALSE(w.resp.st) << w.resp.st->String();
  EXPECT_EQ(req.payload_format(), 0);
  EXPECT_TRUE(req.has_payload_format());
  EXPECT_TRUE(req.has_original_payload_size());
  EXPECT_EQ(req.original_payload_size(), 0);
  // Encoded after the write on purpose: before it, `req` lacks the two payload fields and the
  // expected frame would come out too short.
  const std::string hdr = Wire(req);
  // The checksum covers only the header bytes after the first five.
  EXPECT_EQ(Hex(w.bytes), Hex(PlainFrame(hdr, "")));
  // The second preamble word, the size of what follows the header: nothing here.
  EXPECT_EQ(GetLE32(w.bytes, 4), 0u);
  EXPECT_EQ(w.resp.n, static_cast<int64_t>(w.bytes.size()));
}

// The sizes of a preamble whose check word hashes to all ones.
constexpr uint32_t kReservedH = 1533;
constexpr uint32_t kReservedR = 1475046;

// The check word depends on the two sizes alone, so a header and a payload of just these lengths
// reach the reserved value, whatever they contain.
TEST(PlainFrame, ReservedCheckWordIsWrittenAndReadAsSubstitute) {
  // An unsigned frame has nothing but the payload behind its header, so the payload's length is
  // the rest size.
  const std::string payload(kReservedR, 'p');
  RPC_Response resp;
  resp.set_id(1);
  // Grow the header until its section is exactly kReservedH bytes.
  for (size_t n = 0; n < kReservedH; n++) {
    // The length is searched for, not computed, because the string's own length prefix grows from
    // one byte to two at 128 characters.
    resp.set_error_detail(std::string(n, 'e'));
    // Set to what the writer will put there, so that ByteSizeLong already counts both fields.
    resp.set_payload_format(0);
    resp.set_original_payload_size(kReservedR);
    // The 5 is the checksum field in front of the header, so the header itself has to be 1528
    // bytes.
    if (resp.ByteSizeLong() + 5 == kReservedH) break;
  }
  // Cleared so that the values on the wire come from the writer, which brings the header back to
  // the measured size.
  resp.clear_payload_format();
  resp.clear_original_payload_size();
  written w = Write(true, &resp, &payload);
  ASSERT_FALSE(w.resp.st);
  // If either size were off, the word checked below would be an ordinary hash and the test would
  // show nothing.
  ASSERT_EQ(GetLE32(w.bytes, 0), kReservedH);
  ASSERT_EQ(GetLE32(w.bytes, 4), kReservedR);
  EXPECT_EQ(GetLE32(w.bytes, 8), 0xFFFFFFFEu);

  auto c = MemConn(false, w.bytes);
  RPC_Response got;
  readBack r;
  Read(*c, &got, &r);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.msg->checksum);
  EXPECT_EQ(Str(r.msg->pay), payload);
  EXPECT_EQ(got.error_detail(), resp.error_detail());
}

// Both sides of the boundary, 2^31 - 1 and 2^31, are tried on the rule itself, which takes a
// number and needs no buffer of that size.
TEST(PlainFrame, SizeRule) {
  EXPECT_FALSE(internal::frameSizeError(2147483647));
  platform::Error err = internal::frameSizeError(2147483648);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "rpc: 2147483648-byte message overflows maximum message length of 2147483647");
}

// A frame the peer would refuse for its size (ending the connection) is
// refused by its writer instead, with nothing written; one at the limit is
// written and read back under the same limit.
TEST(PlainFrame, AFrameAboveTheReceiveLimitIsNeverWritten) {
  RPC_Response hdr;
  hdr.set_id(9);
  // The limit is the size, after its preamble, of the frame of 3000 bytes.
  const std::string atLimit(3000, 'p');
  // The 12 preamble bytes do not count towards recvLimit.
  const int64_t limit = static_cast<int64_t>(Write(true, &hdr, &atLimit).bytes.size()) - 12;
  for (bool side : {false, true}) {
    // 3001 gives a body exactly one byte above the limit, since 3000 and 3001 take equally many
    // bytes in the header's size field.
    for (size_t size : {3000, 3001, 100000}) {
      SCOPED_TRACE(testing::Message() << (side ? "server " : "client ") << size);
      const std::string payload(size, 'p');
      // Measured by a write under the default limit; the write under test follows on a connection
      // with the small limit.
      const int64_t body = static_cast<int64_t>(Write(side, &hdr, &payload).bytes.size()) - 12;
      auto c = MemConn(side, "");
      c->recvLimit = limit;
      Message* m = msgalloc(1024);
      writeRPCResp w = writeRPC(c.get(), platform::Background(), m, &hdr, nullptr, Span(payload),
                                nullptr, nullptr, false, false, nullptr, nullptr);
      msgfree(m);
      const std::string bytes = Sock(*c)->written();
      if (body <= limit) {
        ASSERT_FALSE(w.st) << w.st->String();
        // Opposite side, same limit: what the writer lets through, the reader has to accept.
        auto reader = MemConn(!side, bytes);
        reader->recvLimit = limit;
        RPC_Response got;
        readBack r;
        Read(*reader, &got, &r);
        EXPECT_FALSE(r.err) << r.err.message();
        continue;
      }
      ASSERT_TRUE(w.st);
      EXPECT_TRUE(w.encodeFailure);
      EXPECT_EQ(w.n, 0);
      EXPECT_EQ(bytes, "");
      EXPECT_EQ(status::SpaceName(w.st.get()), "RPC");
      // The same refusal is blamed on the end that was writing, so the code differs by side.
      EXPECT_EQ(w.st->code, side ? rpcstatus::kServerError : rpcstatus::kClientError);
      EXPECT_EQ(w.st->msg, platform::Sprintf("message too long: a %d-byte frame is above the "
                                             "receive limit of %d bytes",
                                             body, limit));
    }
  }
}

// A null connection is reported as a status, not dereferenced.
TEST(PlainFrame, NoConnectionIsNotConnected) {
  RPC_Request req;
  Message* m = msgalloc(16);
  writeRPCResp w = writeRPC(nullptr, platform::Background(), m, &req, nullptr, std::nullopt,
                            nullptr, nullptr, false, false, nullptr, nullptr);
  msgfree(m);
  ASSERT_TRUE(w.st);
  EXPECT_EQ(w.st->code, 5);
  EXPECT_EQ(w.st->msg, "not connected");
  EXPECT_EQ(w.n, 0);
  // Packing would have set this field, so its absence shows that the call returned before packing
  // began.
  EXPECT_FALSE(req.has_payload_format());
}

// One thread writes each frame and then reads it. The 45000-byte payload has to fit into the
// socket's buffer; a much larger one could leave the write waiting for a reader that has not
// started.
TEST(PlainFrame, RoundTripOverSocketPairWithEveryFormat) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  conn client(false, std::make_unique<fdSocket>(fds[0]), "s", "", NoAuth());
  conn server(true, std::make_unique<fdSocket>(fds[1]), "c", "", NoAuth());
  std::string payload;
  for (int i = 0; i < 5000; i++) payload += "payload " + std::to_string(i % 10);
  // 0 is uncompressed, 1 is Snappy and 3 is unknown. 2 is left out because the writer ends the
  // process for it.
  for (int32_t format : {0, 1, 3}) {
    SCOPED_TRACE(format);
    RPC_Request req;
    req.set_id(42);
    req.set_method("/S.M");
    Message* m = msgalloc(1024);
    // The `true` asks for the full payload copy in the response, which is separate from the
    // shortened one kept in `hd.Pay`.
    writeRPCResp w = writeRPC(&client, platform::Background(), m, &req, nullptr, Span(payload),
                              nullptr, nullptr, true, false, nullptr, &format);
    ASSERT_FALSE(w.st);
    ASSERT_TRUE(w.payCopy);
    EXPECT_EQ(*w.payCopy, payload);
    EXPECT_EQ(m->hd.PayLen, static_cast<int64_t>(payload.size()));
    // Both count the whole frame, preamble included.
    EXPECT_EQ(m->hd.WireLen, w.n);
    // The built-in payload-size hooks keep the first 1024 bytes for the
    // call hooks.
    ASSERT_TRUE(m->hd.Pay);
    EXPECT_EQ(*m->hd.Pay, payload.substr(0, 1024));
    if (format == 1) {
      EXPECT_LT(m->hd.WirePayLen, m->hd.PayLen);
    }
    msgfree(m);

    RPC_Request got;
    readRPCReq r = startReadRPC(&server, &got);
    // The header can be used already after the first step, before the payload has been checked or
    // decompressed.
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.n, w.n);
    EXPECT_EQ(got.id(), 42u);
    auto [msg, err] = finishReadRPC(&server, &got, r.msg, r.n, r.err);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got.payload_format(), format);
    // Format 3 is unknown: the payload arrives as it was sent.
    EXPECT_EQ(Str(msg->pay), payload);
    EXPECT_EQ(msg->hd.PayLen, static_cast<int64_t>(payload.size()));
    EXPECT_EQ(msg->hd.WireLen, r.n);
    EXPECT_FALSE(msg->signed_);
    msgfree(msg);
  }
}

// Many callers write on one connection at once: every frame arrives whole,
// and each caller's frames in the order it wrote them.
TEST(PlainFrame, ConcurrentWritersOverSocketPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  conn client(false, std::make_unique<fdSocket>(fds[0]), "s", "", NoAuth());
  conn server(true, std::make_unique<fdSocket>(fds[1]), "c", "", NoAuth());
  // 400 frames in all, with payloads from 100 to 1913 bytes.
  constexpr int kWriters = 8, kFrames = 50;
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; w++) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < kFrames; i++) {
        RPC_Request req;
        // The writer goes into the upper 32 bits and the frame's index into the lower: writer 3,
        // frame 5 is 3 << 32 | 5. The reader splits it again to check the order per writer.
        req.set_id(static_cast<uint64_t>(w) << 32 | static_cast<uint64_t>(i));
        const std::string pay(100 + 37 * i, static_cast<char>('a' + w));
        Message* m = msgalloc(1024);
        const int32_t format = i % 2;
        // Some queue without waiting; the last waits, so that the batch
        // writer is done with the queue once every caller has returned.
        const bool async = i % 3 == 0 && i != kFrames - 1;
        writeRPCResp r = writeRPC(&client, platform::Background(), m, &req, nullptr, Span(pay),
                                  nullptr, nullptr, false, async, nullptr, &format);
        // Allowed even right after an async write, because such a frame is copied before it is
        // queued.
        msgfree(m);
        EXPECT_FALSE(r.st);
      }
    });
  }
  // The index expected next from each writer. Frames of different writers may mix freely.
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kFrames; n++) {
    RPC_Request got;
    readRPCReq r = startReadRPC(&server, &got);
    auto [m, err] = finishReadRPC(&server, &got, r.msg, r.n, r.err);
    ASSERT_FALSE(err) << err.message();
    const int w = static_cast<int>(got.id() >> 32), i = static_cast<int>(got.id() & 0xFFFFFFFF);
    // Has to stop the test before `w` is used as an index into `next`.
    ASSERT_LT(w, kWriters);
    EXPECT_EQ(i, next[w]++);
    EXPECT_EQ(Str(m->pay), std::string(100 + 37 * i, static_cast<char>('a' + w)));
    msgfree(m);
  }
  // Joined after the reading: writers can block on a full socket, so joining them first could wait
  // forever.
  for (auto& t : ts) t.join();
}

// The payload is given as a message here, so its encoded size is what the writer records as the
// original size.
TEST(PlainFrame, PayloadMessageIsEncodedInPlace) {
  RPC_AuthMessage pay;
  pay.set_session_id(3);
  pay.set_protocol("p");
  RPC_Response resp;
  written w = Write(true, &resp, nullptr, &pay);
  ASSERT_FALSE(w.resp.st);
  EXPECT_EQ(resp.original_payload_size(), static_cast<int32_t>(Wire(pay).size()));
  // Nothing follows the payload in an unsigned frame, so the frame ends with its encoding.
  EXPECT_EQ(w.bytes.substr(w.bytes.size() - Wire(pay).size()), Wire(pay));

  // A payload missing a required field is refused before anything goes out.
  RPC_AuthMessage bad;
  w = Write(false, &resp, nullptr, &bad);
  EXPECT_TRUE(w.resp.encodeFailure);
  ASSERT_TRUE(w.resp.st);
  EXPECT_EQ(w.resp.st->code, 2);
  EXPECT_NE(w.resp.st->msg.find("required fields not set"), std::string::npos);
  EXPECT_EQ(w.bytes, "");
}

// Each stream breaks at the preamble or inside it, except the last, whose body is cut short. The
// consumed count shows where reading stopped.
TEST(ReadFrame, PreambleFaults) {
  struct tc {
    const char* name;
    std::string in;
    int64_t limit;
    const char* err;
    size_t consumed;
    const char* line;
  };
  // The check word is valid, so the size is what gets refused.
  const std::string big = Preamble(0x80000000u, 0) + std::string(64, 'x');
  std::string badWord = Preamble(10, 20);
  badWord[8] ^= 1;
  // Read after the flip, because the log line quotes the word as received.
  const uint32_t word = GetLE32(badWord, 8);
  std::string authLike = LE32(0xFFFFFFFF) + LE32(0xFFFFFFFF) + LE32(7) + "abcdefg";
  // If 7 happened to be the right check word for two all-ones sizes, the frame would pass that
  // check; 8 is used then.
  if (rpcschema::CheckWord(authLike.substr(0, 8)) == 7) authLike[8] = 8;
  // The limit applies to header and rest together: 600 + 500 = 1100 is one above 1099. The short
  // body is consumed to 12 + 3 = 15 bytes.
  const std::vector<tc> cases = {
      {"header of 2^31", big, DefaultReceiveLimit(), "message too long", 12, nullptr},
      {"rest of 2^31", Preamble(5, 0x80000000u) + "xxxxx", DefaultReceiveLimit(),
       "message too long", 12, nullptr},
      {"over the receive limit", Preamble(600, 500) + std::string(1100, 'x'), 1099,
       "message too long", 12, nullptr},
      {"bad check word", badWord, DefaultReceiveLimit(), "header lengths corrupted", 12, nullptr},
      {"auth packet", authLike, DefaultReceiveLimit(), "unexpected auth message", 12, nullptr},
      {"short preamble", std::string("\x01\x02\x03", 3), DefaultReceiveLimit(), "unexpected EOF", 3,
       nullptr},
      {"empty stream", "", DefaultReceiveLimit(), "EOF", 0, nullptr},
      {"short body", Preamble(10, 0) + "abc", DefaultReceiveLimit(), "unexpected EOF", 15, nullptr},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    testutil::LogCapture logs;
    auto c = MemConn(false, t.in);
    c->recvLimit = t.limit;
    RPC_Response hdr;
    readBack r;
    // The pool's verbose lines show whether anything was allocated.
    ASSERT_FALSE(flag::Set("v", "3"));
    Read(*c, &hdr, &r);
    // Put back before the checks below, since a failing ASSERT returns at once and would leave
    // later tests verbose.
    ASSERT_FALSE(flag::Set("v", "0"));
    // Stopping right behind the preamble means that the sizes were refused, and then no buffer may
    // have been taken from the pool. The short body is excluded, as it needs one.
    if (r.consumed == 12) {
      EXPECT_TRUE(logs.Matching("msgalloc(").empty());
    }
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), std::string("RPC::UNREACHABLE: ") + t.err);
    EXPECT_EQ(r.consumed, t.consumed);
    // `n` grows in whole steps: 0 for a partial preamble, and still 12 for the short body although
    // 15 bytes were consumed.
    EXPECT_EQ(r.n, t.consumed < 12 ? 0 : 12);
    EXPECT_EQ(r.msg, nullptr);
    if (std::string_view(t.name) == "bad check word") {
      EXPECT_EQ(logs.Matching("RPC: bad length").size(), 1u);
      EXPECT_EQ(logs.Matching("E RPC: bad length checksum: 10 20 " + std::to_string(word)).size(),
                1u);
    }
  }
}

TEST(ReadFrame, ChecksumFaultsAndShortHeaders) {
  RPC_Response hdr;
  hdr.set_id(9);
  const std::string header = Wire(hdr);
  std::string flipped = PlainFrame(header, "payload");
  // Damages the last payload byte, which the checksum covers, and leaves header and preamble
  // intact.
  flipped.back() ^= 1;
  // The stored checksum follows the 12 preamble bytes and the field's one tag byte.
  const uint32_t stored = GetLE32(flipped, 13);
  const uint32_t computed =
      rpcschema::Adler32(header, std::string_view(flipped).substr(flipped.size() - 7));
  {
    testutil::LogCapture logs;
    auto c = MemConn(false, flipped);
    RPC_Response got;
    readBack r;
    Read(*c, &got, &r);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err, Canned().errChecksumMismatch);
    // The whole frame has been taken off the socket before its checksum is compared, so all of it
    // is counted.
    EXPECT_EQ(r.n, static_cast<int64_t>(flipped.size()));
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{platform::Sprintf(
                                "E RPC: bad adler32 checksum: %#x, %#x", stored, computed)});
  }
  // Four header bytes are parsed with no checksum step: type 1 and
  // app_code 0.
  {
    // The explicit length 4 is needed: the last byte is zero, where a plain C string would end.
    const std::string tiny("\x08\x01\x28\x00", 4);
    auto c = MemConn(false, Preamble(4, 2) + tiny + "zz");
    RPC_Response got;
    readBack r;
    Read(*c, &got, &r);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_FALSE(r.msg->checksum);
    EXPECT_EQ(got.type(), 1);
    EXPECT_EQ(Str(r.msg->pay), "zz");
  }
  // A header-only checksum covers the header alone.
  {
    // This variant has a two-byte tag and four checksum bytes. The rest, "abc", is not included in
    // the sum.
    std::string section = "\xAD\x01" + LE32(rpcschema::Adler32(header)) + header;
    auto c = MemConn(false, Preamble(section.size(), 3) + section + "abc");
    RPC_Response got;
    readBack r;
    Read(*c, &got, &r);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(r.msg->checksum);
    EXPECT_EQ(got.id(), 9u);
  }
  // Five bytes starting 0xAD cannot hold that field: corrupt.
  {
    // The tag takes two bytes and leaves three, one too few for the checksum.
    auto c = MemConn(false, Preamble(5, 0) + "\xAD\x01\x02\x03\x04");
    RPC_Response got;
    readBack r;
    Read(*c, &got, &r);
    EXPECT_EQ(r.err, Canned().errChecksumMismatch);
  }
  // An unparsable header comes back as the parser's error.
  {
    // A length-delimited field that announces five bytes and has none. Its checksum is right, so
    // the bytes get as far as the parser.
    auto c = MemConn(false, PlainFrame("\x0a\x05", ""));
    RPC_Response got;
    readBack r;
    Read(*c, &got, &r);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find("cannot parse"), std::string::npos);
  }
}

TEST(ReadFrame, SnappyAndQuenbyPayloads) {
  const std::string text(20000, 'a');
  std::string block;
  snappy::Compress(text.data(), text.size(), &block);
  RPC_Response hdr;
  hdr.set_payload_format(1);
  {
    auto c = MemConn(false, PlainFrame(Wire(hdr), block));
    RPC_Response got;
    readBack r;
    Read(*c, &got, &r);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(Str(r.msg->pay), text);
    // WirePayLen is the compressed size and PayLen the decoded one.
    EXPECT_EQ(r.msg->hd.WirePayLen, static_cast<int64_t>(block.size()));
    EXPECT_EQ(r.msg->hd.PayLen, 20000);
  }
  // A decoded length beyond the receive limit is refused before anything
  // is allocated for it, although the frame itself fits.
  {
    auto c = MemConn(false, PlainFrame(Wire(hdr), block));
    // One less than the decoded length, yet far more than the compressed frame needs.
    c->recvLimit = 19999;
    RPC_Response got;
    readBack r;
    Read(*c, &got, &r);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), "rpc: decompressed payload of 20000 bytes exceeds limit of 19999");
    // A Snappy block opens with its decoded length as a varint. These five bytes say 4294967295
    // and no data follows, so the refusal has to come from the stated length alone.
    const std::string huge = "\xff\xff\xff\xff\x0f";  // a stated length of 4 GiB
    auto c2 = MemConn(false, PlainFrame(Wire(hdr), huge));
    RPC_Response got2;
    readBack r2;
    Read(*c2, &got2, &r2);
    ASSERT_TRUE(r2.err);
    EXPECT_EQ(r2.err.message(),
              "rpc: decompressed payload of 4294967295 bytes exceeds limit of 67108864");
  }
  {
    // States a length of 5, which is within the limit, so the failure comes from decoding the
    // bytes behind it.
    auto c = MemConn(false, PlainFrame(Wire(hdr), "\x05garbage"));
    RPC_Response got;
    readBack r;
    Read(*c, &got, &r);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), "snappy: corrupt input");
  }
  using namespace quenby::testenc;
  // The reader decodes format 2 although the writer refuses to produce it, so these blocks are
  // built with the test encoder.
  hdr.set_payload_format(2);
  {
    // Three literal bytes and six more copied from three back make the nine bytes of "abcabcabc".
    const std::string q = Bytes({0x01, 0x09}) + RawBlock({Lit(3), Copy(2, 6, 3)}, "abc");
    auto c = MemConn(false, PlainFrame(Wire(hdr), q));
    RPC_Response got;
    readBack r;
    Read(*c, &got, &r);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(Str(r.msg->pay), "abcabcabc");
    // Claims 2^31 - 1 decoded bytes but holds one literal; the claim is refused before the block
    // is decoded.
    auto c2 = MemConn(false, PlainFrame(Wire(hdr), Prefix(0x7FFFFFFF) + RawBlock({Lit(1)}, "a")));
    RPC_Response got2;
    readBack r2;
    Read(*c2, &got2, &r2);
    ASSERT_TRUE(r2.err);
    EXPECT_EQ(r2.err.message(),
              "rpc: decompressed payload of 2147483647 bytes exceeds limit of 67108864");
  }
}

// Secured frames between two ends that share the test session's keys.
class Secured : public ::testing::Test {
 protected:
  // New keys for each test. Both ends use the same auth object, so what one signs or encrypts the
  // other can verify or decrypt.
  testKeys keys = RandomTestKeys();
  std::shared_ptr<AuthInfo> auth = std::make_shared<testAuth>(keys, 77);

  // Packs on one side and reads back on the other.
  void RoundTrip(bool serverSends, frameHeader hdr, const std::string& payload, bool encrypt,
                 const std::string& token, int32_t format, google::protobuf::Message* got,
                 readBack* r, std::string* wire = nullptr) {
    // Signed in every case; `encrypt` comes on top of the signature, as the writer requires.
    written w = Write(serverSends, hdr, &payload, nullptr, format, auth, true, encrypt, token);
    ASSERT_FALSE(w.resp.st) << w.resp.st->String();
    if (wire) *wire = w.bytes;
    auto c = MemConn(!serverSends, w.bytes, auth);
    Read(*c, got, r);
  }
};

// Covers signed and encrypted frames, each uncompressed and with Snappy.
TEST_F(Secured, SignedAndEncryptedRoundTrip) {
  for (bool encrypt : {false, true}) {
    for (int32_t format : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "encrypt " << encrypt << " format " << format);
      RPC_Request req;
      req.set_id(5);
      req.set_method("/S.M");
      req.set_package_name("pkg");
      RPC_Request got;
      readBack r;
      std::string wire;
      RoundTrip(false, &req, std::string(3000, 'q') + "end", encrypt, "tok", format, &got, &r,
                &wire);
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_TRUE(r.msg->signed_);
      EXPECT_EQ(r.msg->encrypted, encrypt);
      EXPECT_EQ(Str(r.msg->pay), std::string(3000, 'q') + "end");
      EXPECT_EQ(Str(r.msg->delegationToken), "tok");
      EXPECT_EQ(got.package_name(), "pkg");
      EXPECT_EQ(got.sec_header().session_id(), 77u);
      // The token's length, 3 for "tok": the reader needs it to split the token from the payload.
      EXPECT_EQ(got.sec_header().delegation(), 3);
      EXPECT_EQ(got.sec_header().protection_type(), encrypt ? 1 : 0);
      EXPECT_EQ(got.payload_format(), format);
      EXPECT_FALSE(r.msg->privacyBoosted);
      // A protected frame has no separate checksum field.
      EXPECT_FALSE(r.msg->checksum);
      // The package name is readable on the wire exactly when the frame is not encrypted, while
      // the receiver gets it back in both cases.
      EXPECT_EQ(wire.find("pkg") == std::string::npos, encrypt);
    }
  }
}

TEST_F(Secured, ChangedSignatureByteFailsVerification) {
  RPC_Response resp;
  resp.set_id(3);
  written w = Write(true, &resp, nullptr, nullptr, 0, auth, true);
  ASSERT_FALSE(w.resp.st);
  // With no payload the frame ends in its signature, so the last byte belongs to it.
  w.bytes.back() ^= 0x40;
  auto c = MemConn(false, w.bytes, auth);
  RPC_Response got;
  readBack r;
  Read(*c, &got, &r);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "rpc test auth: signature mismatch");
  // finishReadRPC frees the message on failure, so there is nothing for the caller to free.
  EXPECT_EQ(r.msg, nullptr);

  // A rest shorter than the signature.
  RPC_Response sh;
  // The security header makes the reader expect a signature. 31 bytes are one short of it, and the
  // length is checked before verification, so the filler need not be a real signature.
  sh.mutable_sec_header()->set_session_id(1);
  auto c2 = MemConn(false, Preamble(Wire(sh).size(), 31) + Wire(sh) + std::string(31, 's'), auth);
  readBack r2;
  Read(*c2, &got, &r2);
  ASSERT_TRUE(r2.err);
  EXPECT_EQ(r2.err.message(), "rpc: 31-byte signed payload shorter than 32-byte signature");
}

TEST_F(Secured, EncryptedFrameShowsOnlyTheClearCopy) {
  RPC_Response resp;
  resp.set_id(4);
  resp.set_error_detail("secret detail");
  resp.set_server_id(99);
  resp.set_payload_format(1);
  resp.mutable_stream_header()->set_tokens(12);
  resp.mutable_stream_header()->set_sequence(2);
  written w = Write(true, &resp, nullptr, nullptr, 0, auth, true, true);
  ASSERT_FALSE(w.resp.st);
  const uint32_t h = GetLE32(w.bytes, 0);
  RPC_Response clear;
  // The header section starts right after the preamble, without a checksum field, and parses as a
  // header of its own.
  ASSERT_FALSE(prototext::Unmarshal(w.bytes.substr(12, h), &clear));
  // Compared with `resp` as the write left it, including the fields that the writer filled in.
  EXPECT_EQ(Wire(clear), Wire(rpcschema::ClearCopy(resp)));
  EXPECT_FALSE(clear.has_error_detail());
  EXPECT_FALSE(clear.stream_header().has_tokens());
  EXPECT_EQ(w.bytes.find("secret detail"), std::string::npos);
}

TEST_F(Secured, InnerHeaderMustMatchTheClearOne) {
  // A client sends a request whose clear copy says id 1 and whose inner
  // header says id 2.
  RPC_Request clear;
  clear.set_id(1);
  clear.mutable_sec_header()->set_session_id(77);
  clear.mutable_sec_header()->set_protection_type(1);
  // Copied first, so the id is the one difference between the two headers.
  RPC_Request inner = clear;
  inner.set_id(2);
  const std::string in = Wire(inner);
  // The plaintext starts with the inner header's size as a varint. One byte is enough only below
  // 128, which this short header stays under.
  std::string plain(1, static_cast<char>(in.size()));
  plain += in;
  auto sealed = auth->Encrypt(Buf(), Span(plain));
  ASSERT_TRUE(sealed.ok());
  const std::string ct = Str(sealed->span());
  const std::string head = Wire(clear);
  auto c = MemConn(true, Preamble(head.size(), ct.size()) + head + ct, auth);
  RPC_Request got;
  readBack r;
  Read(*c, &got, &r);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(),
            "rpc: encrypted message header does not match plaintext message header: {REQUEST 2} "
            "!= {REQUEST 1}");

  // Malformed plaintexts.
  struct tc {
    std::string plain;
    std::string err;
  };
  // The first plaintext is a varint that never ends. The second announces 5 bytes and has 3; its
  // literal is split because "\x05abc" would be read as one hex escape. The third sets just bit
  // 63, a negative size when signed, so testing for "too large" alone would let it through.
  const std::vector<tc> cases = {
      {"\xff\xff", "rpc: could not parse varint header size in encrypted payload"},
      {"\x05"
       "abc",
       "rpc: 5-byte encrypted header larger than 3-byte remaining data"},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01",
       "rpc: -9223372036854775808-byte encrypted header larger than 0-byte remaining data"},
  };
  for (const tc& t : cases) {
    // Encrypted properly, so decryption succeeds and the failure lies in the plaintext's layout.
    auto s = auth->Encrypt(Buf(), Span(t.plain));
    ASSERT_TRUE(s.ok());
    const std::string x = Str(s->span());
    auto c2 = MemConn(true, Preamble(head.size(), x.size()) + head + x, auth);
    readBack r2;
    Read(*c2, &got, &r2);
    ASSERT_TRUE(r2.err);
    EXPECT_EQ(r2.err.message(), t.err);
  }
}

TEST_F(Secured, DelegationTokenBounds) {
  // A signed response whose token length is stated by hand.
  auto frame = [&](int32_t deleg, const std::string& rest) {
    RPC_Response h;
    h.mutable_sec_header()->set_session_id(77);
    h.mutable_sec_header()->set_delegation(deleg);
    const std::string head = Wire(h);
    std::string data = head + rest;
    // The signature covers header and rest but not the preamble, and is appended to the rest. As
    // it is valid, the errors below can come only from the stated token length.
    auto sig = auth->Sign(Buf(), Span(data));
    EXPECT_TRUE(sig.ok());
    const std::string withSig = rest + Str(sig->span());
    return Preamble(head.size(), withSig.size()) + head + withSig;
  };
  {
    auto c = MemConn(false, frame(6, "tokens"), auth);
    RPC_Response got;
    readBack r;
    Read(*c, &got, &r);
    ASSERT_FALSE(r.err) << r.err.message();
    // The token takes all six bytes, which leaves an empty payload.
    EXPECT_EQ(r.msg->pay.size(), 0u);
    EXPECT_EQ(Str(r.msg->delegationToken), "tokens");
  }
  // One byte more than is there, and a negative length. The 6 in the message is the size without
  // the signature.
  for (int32_t d : {7, -1}) {
    auto c = MemConn(false, frame(d, "tokens"), auth);
    RPC_Response got;
    readBack r;
    Read(*c, &got, &r);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(
        r.err.message(),
        platform::Sprintf("rpc: invalid value for delegation byte size %d (payload size: 6)", d));
  }
}

TEST_F(Secured, SignedFrameEncryptsExtensionsOnTheirOwn) {
  RPC_Request req;
  req.set_id(8);
  req.set_encrypted_extensions("plain extension bytes");
  RPC_Request got;
  readBack r;
  std::string wire;
  Message* m = msgalloc(64);
  m->signed_ = true;
  // Signed but not encrypted: the frame stays readable, so the extension bytes need encryption of
  // their own. Write has no parameter for this flag, so the message is set up by hand.
  m->privacyBoosted = true;
  auto c = MemConn(false, "", auth);
  writeRPCResp w = writeRPC(c.get(), platform::Background(), m, &req, nullptr, std::nullopt,
                            nullptr, nullptr, false, false, nullptr, nullptr);
  msgfree(m);
  ASSERT_FALSE(w.st);
  wire = Sock(*c)->written();
  // The caller's header holds the plain bytes again.
  EXPECT_EQ(req.encrypted_extensions(), "plain extension bytes");
  EXPECT_EQ(wire.find("plain extension bytes"), std::string::npos);
  auto s = MemConn(true, wire, auth);
  Read(*s, &got, &r);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(got.encrypted_extensions(), "plain extension bytes");
  // The test never sets this field; the message's privacyBoosted reaches the reader through it.
  EXPECT_TRUE(got.payload_display_when_private());
  EXPECT_TRUE(r.msg->privacyBoosted);
}

// Signing fails while the frame is packed, so it counts as an encode failure and nothing reaches
// the socket.
TEST(Insecure, NoAuthRefusesToSign) {
  testutil::LogCapture logs;
  RPC_Request req;
  written w = Write(false, &req, nullptr, nullptr, 0, NoAuth(), true);
  EXPECT_TRUE(w.resp.encodeFailure);
  ASSERT_TRUE(w.resp.st);
  EXPECT_EQ(w.resp.st->code, 2);
  EXPECT_EQ(w.bytes, "");
  EXPECT_EQ(logs.Matching("cannot sign packet for peer:1: ").size(), 1u);
}

TEST(Write, TimedOutWriteDetachesTheBuffer) {
  auto c = MemConn(false, "");
  RPC_Request req;
  Message* m = msgalloc(1024);
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  // Cancelled before the write starts, so the caller gives up before any byte goes out and both
  // timeout flags are set.
  cancel();
  writeRPCResp w = writeRPC(c.get(), ctx, m, &req, nullptr, std::nullopt, nullptr, nullptr, false,
                            false, nullptr, nullptr);
  EXPECT_TRUE(w.timeout);
  EXPECT_TRUE(w.completeTimeout);
  // Giving up is reported by the flags alone, without a status; callers that look just at `st`
  // would take it for success.
  EXPECT_FALSE(w.st);
  // The message no longer holds the buffer, so msgfree cannot return it to the pool while a queued
  // write might still refer to it.
  EXPECT_TRUE(m->buf.nil());
  msgfree(m);
  EXPECT_EQ(Sock(*c)->written(), "");
}

TEST(Header, TypeAndIdOfHeaders) {
  RPC_Request q;
  EXPECT_EQ(getHdr(&q), (msgHdr{0, 0}));
  q.set_type(2);
  q.set_id(9);
  EXPECT_EQ(getHdr(&q).String(), "{CANCEL_REQUEST 9}");
  RPC_Response p;
  p.set_id(3);
  EXPECT_EQ(getHdr(&p), (msgHdr{0, 3}));
  // A type without a name is printed as its number.
  EXPECT_EQ((msgHdr{42, 1}).String(), "{42 1}");
}

TEST(HeaderDeathTest, MisuseEndsTheProcess) {
  RPC_AuthMessage other;
  EXPECT_DEATH(getHdr(&other), "invalid header message type");
  EXPECT_DEATH(redactHeader(&other), "rpc: unknown header type \\*RPC_AuthMessage");
  // 100 header bytes and the 12 of the preamble need 112, one more than the room given.
  EXPECT_DEATH(internal::checkFrontRoom(100, 111),
               "header and preamble \\(112 bytes\\) overran padding \\(111 bytes\\)");
  RPC_Request req;
  EXPECT_DEATH(Write(false, &req, nullptr, nullptr, 2),
               "Quenby compression format is not supported");
  // The check is on the message's flags, so it ends the process even with an auth object that
  // could not encrypt.
  EXPECT_DEATH(Write(false, &req, nullptr, nullptr, 0, NoAuth(), false, true),
               "msg encrypted but not signed");
}

}  // namespace
}  // namespace zb::rpc
