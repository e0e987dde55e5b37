/*
 * Checks the opening exchange on an RPC connection: the authentication packet, and the
 * health-check frames that may arrive before it. Most tests give a connection an in-memory socket
 * holding a prepared byte stream, run a reader or writer on it, then compare the returned error,
 * the bytes taken or written and the log. Small helpers build the input frames from the schema
 * functions, while literal hex and lengths pin the wire layout. One test runs both ends over
 * loopback TCP in a single thread. Flags and log verbosity are process-wide, so a test that
 * changes them has to set them back.
 */
#include "rpc/rpc/authpacket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "platform/prototext/codec.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpctesting/testauth.h"
#include "rpc/schema/frame.h"
#include "testing/logcapture.h"
#include "testing/wire.h"

namespace zb::rpc {
using ::zb::rpctesting::memSocket;
namespace {

using testutil::Hex;
using testutil::Wire;

// Least significant byte first, whatever the host's byte order: LE32(0x80000000) gives 00 00 00
// 80.
std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// Eight 0xff bytes stand where an ordinary frame has its two lengths. With the four-byte message
// length after them, an auth packet's prefix is 12 bytes, as long as a frame's preamble.
const std::string kAuthMarks(8, '\xff');

// `side` is true for a server and false for a client. `in` is all the peer will ever send: once it
// is used up, the reader meets the end of the stream.
std::unique_ptr<conn> MemConn(bool side, std::string in) {
  return std::make_unique<conn>(side, std::make_unique<memSocket>(std::move(in)), "peer:1", "t",
                                std::make_shared<noAuth>(platform::Error(), "peer:1"));
}
// The cast is unchecked, so this holds only for connections from MemConn, not for the fdSocket
// ones of the TCP test.
memSocket* Sock(conn& c) { return static_cast<memSocket*>(c.fd.get()); }

// What the reader took off the stream.
size_t Consumed(conn& c) { return Sock(c)->consumed() - c.r.Buffered(); }

// What an async write has put on the socket once it arrives.
std::string WaitWritten(conn& c, size_t n) {
  // Polls for about two seconds at least, then gives up and returns whatever is there, so a caller
  // must check the size itself.
  for (int i = 0; i < 2000 && Sock(c)->written().size() < n; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Sock(c)->written();
}

// The preamble's first length covers the header together with its checksum bytes, not the bare
// header; the second covers `rest`.
std::string Frame(const google::protobuf::Message& hdr, const std::string& rest) {
  std::string section = rpcschema::ChecksummedHeader(Wire(hdr), rest);
  return rpcschema::EncodePreamble(section.size(), rest.size()) + section + rest;
}

RPC_AuthMessage Hello() {
  RPC_AuthMessage m;
  m.set_session_id(12);
  m.set_protocol("loopback_test");
  m.set_token("tok");
  return m;
}
std::string AuthPacket(const RPC_AuthMessage& m) { return *rpcschema::EncodeAuthPacket(m); }

TEST(HealthCheck, ClientFrameBytes) {
  auto owned = MemConn(false, "");
  conn* c = owned.get();
  sendHealthCheck(c, RPC_Request::HEALTH_CHECK);
  // 28 bytes are a 12-byte preamble, 5 checksum bytes and the 11-byte header.
  const std::string got = WaitWritten(*c, 28);
  // The explicit length keeps the NUL bytes, which would otherwise end the string after \x10. The
  // lengths read 16 (5 + 11) and 0.
  const std::string head = std::string("\x10\0\0\0\0\0\0\0", 8);
  ASSERT_EQ(got.size(), 28u);
  EXPECT_EQ(Hex(got.substr(0, 8)), Hex(head));
  EXPECT_EQ(Hex(got.substr(8, 4)), Hex(LE32(rpcschema::CheckWord(head))));
  EXPECT_EQ(Hex(got.substr(12)), "75 1b 00 06 01 08 01 11 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Hex(healthCheckHeader(false, 1)->raw), "08 01 11 00 00 00 00 00 00 00 00");
}

TEST(HealthCheck, ServerTableCarriesTheServerID) {
  // Types 0 to 8 have a prepared header in both tables; 9 is the first without one and yields
  // null.
  for (int t = 0; t < 9; t++) {
    RPC_Response r;
    ASSERT_FALSE(prototext::Unmarshal(healthCheckHeader(true, t)->raw, &r));
    EXPECT_EQ(r.type(), t);
    EXPECT_TRUE(r.has_id());
    EXPECT_EQ(r.server_id(), ServerID());
    RPC_Request q;
    ASSERT_FALSE(prototext::Unmarshal(healthCheckHeader(false, t)->raw, &q));
    EXPECT_EQ(q.type(), t);
    EXPECT_TRUE(q.has_id());
  }
  EXPECT_EQ(healthCheckHeader(true, 9), nullptr);

  // A server connection answers with the server table, read back whole.
  auto server = MemConn(true, "");
  conn* s = server.get();
  sendHealthCheck(s, RPC_Request::HEALTH_CHECK_RESPONSE);
  // Waits for the whole frame, since a shorter copy would reach the client below as a truncated
  // stream.
  const std::string bytes = WaitWritten(*s, 12 + 5 + healthCheckHeader(true, 6)->raw.size());
  auto c = MemConn(false, bytes);
  RPC_Response hdr;
  readRPCReq r = startReadRPC(c.get(), &hdr);
  auto [m, err] = finishReadRPC(c.get(), &hdr, r.msg, r.n, r.err);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(m->checksum);
  EXPECT_EQ(hdr.type(), 6);
  EXPECT_EQ(hdr.server_id(), ServerID());
  EXPECT_EQ(m->pay.size(), 0u);
  msgfree(m);
}

TEST(HealthCheck, NoConnectionAllocatesFreesAndWritesNothing) {
  // The allocation and free lines counted below are logged only when verbose. One of each shows
  // that the buffer is released even though there is no connection to write to.
  ASSERT_FALSE(flag::Set("v", "3"));
  testutil::LogCapture logs;
  sendHealthCheck(nullptr, RPC_Request::HEALTH_CHECK);
  ASSERT_FALSE(flag::Set("v", "0"));
  EXPECT_EQ(logs.Matching("msgalloc(1024) = ").size(), 1u);
  EXPECT_EQ(logs.Matching("msgfree(").size(), 1u);
  EXPECT_EQ(logs.Matching("writeRPC").size(), 0u);
}

TEST(HealthCheckDeathTest, UnknownTypeEndsTheProcess) {
  auto c = MemConn(false, "");
  // The call runs in a child process, so its end does not take the test runner with it.
  EXPECT_DEATH(sendHealthCheck(c.get(), 9), "rpc: unknown RPC request type for health check 9");
}

TEST(Auth, WriteThenReadOverTCP) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  // The zeroed port lets the kernel choose a free one; getsockname then writes it back into `a`
  // for connect to use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Completes before accept is called, because the listen backlog holds the finished connection.
  // That is why one thread can play both ends.
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int sfd = ::accept(l, nullptr, nullptr);
  ::close(l);
  ASSERT_GE(sfd, 0);
  auto none = std::make_shared<noAuth>(platform::Error(), "127.0.0.1");
  auto ownedClient =
      std::make_unique<conn>(false, std::make_unique<fdSocket>(cfd), "127.0.0.1", "", none);
  auto ownedServer =
      std::make_unique<conn>(true, std::make_unique<fdSocket>(sfd), "127.0.0.1", "", none);
  conn& client = *ownedClient;
  conn& server = *ownedServer;

  ASSERT_FALSE(WriteAuth(&client, Hello()));
  EXPECT_EQ(client.wb, AuthPacket(Hello()));
  RPC_AuthMessage got;
  // Hello sets no error_detail, so the comparison fails if ReadAuth merges into the old message
  // instead of replacing it.
  got.set_error_detail("stale");
  ASSERT_FALSE(ReadAuth(&server, &got));
  EXPECT_EQ(Wire(got), Wire(Hello()));

  // And back, after two health checks the server sends first.
  sendHealthCheck(&server, RPC_Request::HEALTH_CHECK);
  sendHealthCheck(&server, RPC_Request::HEALTH_CHECK);
  RPC_AuthMessage reply = Hello();
  reply.set_token(std::string(5000, 'r'));
  ASSERT_FALSE(WriteAuth(&server, reply));
  ASSERT_FALSE(ReadAuth(&client, &got));
  EXPECT_EQ(Wire(got), Wire(reply));
}

TEST(Auth, ReadFaults) {
  RPC_Response hc;
  hc.set_type(RPC_Request::HEALTH_CHECK);
  RPC_Response call;
  call.set_id(4);
  RPC_Response cfsHdr;
  cfsHdr.set_type(RPC_Request::CONNECTION_FAILURE_STATUS);
  std::string bigHeader;
  {
    RPC_Response h;
    h.set_type(1);
    // Leaves 5 bytes for the checksum and 5 for the type field (2) and this field's tag and length
    // (3): 9991 + 10 = 10001, which is the 0x2711 in the expected log line.
    h.set_error_detail(std::string(10001 - 5 - 5, 'd'));
    bigHeader = Frame(h, "");
    EXPECT_EQ(bigHeader.size(), 12u + 10001);
  }
  struct tc {
    const char* name;
    std::string in;
    bool failureStatus;
    const char* err;  // empty: the auth message arrives
    // Not compared in rows where the auth message arrives.
    size_t consumed;  // 0: everything
    // The start of the only line logged; null leaves the log unchecked.
    const char* line;
  };
  const std::string hello = AuthPacket(Hello());
  // A count of 12 means the reader stopped after the preamble, judging by the lengths alone. In
  // "rest, flag on" it is 19: 12, plus 5 checksum bytes and the 2-byte type field, with the "r"
  // left unread.
  const std::vector<tc> cases = {
      {"length of 2^31", kAuthMarks + LE32(0x80000000) + "xxxx", true, "auth message too long", 12,
       nullptr},
      {"1 MiB and one", kAuthMarks + LE32((1 << 20) + 1) + "xxxx", true, "auth message too long",
       12, nullptr},
      {"health checks first", Frame(hc, "") + Frame(hc, "") + Frame(hc, "") + hello, true, "", 0,
       nullptr},
      {"health checks, flag off", Frame(hc, "") + hello, false, "", 0, nullptr},
      {"a call's frame", Frame(call, "") + hello, true, "missing expected auth message",
       Frame(call, "").size(),
       "E RPC(rpc.conn(client, peer:1, t)): unexpected packet before authentication: id:4"},
      {"header of 10001 bytes, flag off", bigHeader, false, "missing expected auth message", 12,
       "E RPC(rpc.conn(client, peer:1, t)): invalid packet size before authentication: 0x2711 0x0"},
      {"header of 10001 bytes, flag on", bigHeader, true, "missing expected auth message", 12,
       nullptr},
      {"rest, flag off", Frame(hc, "r"), false, "missing expected auth message", 12, nullptr},
      // With the flag on the header is read first, the rest never.
      {"rest, flag on", Frame(hc, "r"), true, "missing expected auth message", 19, nullptr},
      {"failure status over 64 KiB", Frame(cfsHdr, std::string(65537, 's')), true,
       "missing expected auth message", 12, nullptr},
      {"bad check word", std::string("\x01\0\0\0\0\0\0\0\0\0\0\0", 12), true,
       "header lengths corrupted", 12,
       "E RPC(rpc.conn(client, peer:1, t)): bad length checksum before authentication: 0x1 0x0 "
       "0x0"},
      {"unparsable header", rpcschema::EncodePreamble(2, 0) + "\x0a\x05", true,
       "missing expected auth message", 0, nullptr},
      {"end of stream", "", true, "EOF", 0, nullptr},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    rpc_opt_in_client_connection_failure_status->store(t.failureStatus);
    testutil::LogCapture logs;
    auto c = MemConn(false, t.in);
    RPC_AuthMessage got;
    platform::Error err = ReadAuth(c.get(), &got);
    // Restored before the first ASSERT, which would return from the test and leave the flag off
    // for later ones.
    rpc_opt_in_client_connection_failure_status->store(true);
    if (*t.err == '\0') {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(Wire(got), Wire(Hello()));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), std::string("RPC::UNREACHABLE: ") + t.err);
    EXPECT_EQ(Consumed(*c), t.consumed ? t.consumed : t.in.size());
    if (t.line) {
      // Must hold before Lines()[0] is touched; ASSERT stops the test where EXPECT would go on to
      // index an empty list.
      ASSERT_EQ(logs.Lines().size(), 1u);
      EXPECT_EQ(logs.Lines()[0].substr(0, strlen(t.line)), t.line);
    }
  }
}

TEST(Auth, ConnectionFailureStatusIsStoredEvenWhenDamaged) {
  RPC_Response hdr;
  hdr.set_type(RPC_Request::CONNECTION_FAILURE_STATUS);
  RPC_ConnectionFailureStatus st;
  st.set_type(RPC_ConnectionFailureStatus::SERVER_CONNECTION_LIMIT_REACHED);
  st.mutable_reason()->set_message("full");
  std::string good = Wire(st);
  // One byte short, the last field promises more than is there, so parsing fails; the type read
  // before it is still expected in the stored status.
  std::string damaged = good.substr(0, good.size() - 1);
  for (const std::string& rest : {good, damaged}) {
    testutil::LogCapture logs;
    auto c = MemConn(false, Frame(hdr, rest));
    RPC_AuthMessage got;
    platform::Error err = ReadAuth(c.get(), &got);
    // Both inputs give the same error; only the extra log line tells the damaged status from the
    // good one.
    EXPECT_EQ(err, Canned().errCFSInsteadOfAuth);
    ASSERT_NE(c->connectionFailureStatus, nullptr);
    EXPECT_EQ(c->connectionFailureStatus->type(),
              RPC_ConnectionFailureStatus::SERVER_CONNECTION_LIMIT_REACHED);
    EXPECT_EQ(logs.Matching("cannot unmarshal connection failure status: ").size(),
              rest == damaged ? 1u : 0u);
  }
}

TEST(Auth, HTTPAnswerIsNamedAndQuotedInTheLog) {
  testutil::LogCapture logs;
  // The first 12 bytes, "HTTP/1.0 404", are what the reader takes as a preamble. They are quoted
  // apart from the rest, hence the two adjacent quotes in the expected text. Line breaks and the
  // escape byte in the answer come out escaped, so it stays a single log entry.
  auto c = MemConn(false, "HTTP/1.0 404 Not Found\r\nX-Fake: \x1b[31m\n\nE0101 forged line\n");
  RPC_AuthMessage got;
  EXPECT_EQ(ReadAuth(c.get(), &got), Canned().errHTTPInsteadOfAuth);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(
      logs.Lines()[0],
      "E RPC(rpc.conn(client, peer:1, t)): received HTTP response instead of authentication "
      "packet:\n\"HTTP/1.0 404\"\" Not Found\\r\\nX-Fake: \\x1b[31m\\n\\nE0101 forged line\\n\"");
}

}  // namespace
}  // namespace zb::rpc
