/*
 * Tests the upgrade texts and their parsing without a socket. Requests and answers are compared as
 * whole strings, so line ends and header order count. Replies pass through the parser one byte at
 * a time and then through interpretReplyHead, while requests are fed whole and go to
 * interpretRequestHead. The tables pair each input with a value or with the exact error message,
 * so rewording an error means changing them too.
 */
#include "rpc/upgrade/upgrade.h"

#include <gtest/gtest.h>

namespace zb::upgrade {
namespace {

// parseProtocolVersionResponse prints the header name just as it is passed, so the expected
// messages carry this spelling.
constexpr std::string_view kName = "X-Zunderby-Rpcprotocolversion";

TEST(UpgradeTest, RequestLines) {
  EXPECT_EQ(upgradeRequestText(9, "", "", ""),
            "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Zunderby-RpcProtocolVersion: 1.9\n\n");
  EXPECT_EQ(upgradeRequestText(7, "loopback_test", "1 2", ""),
            "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Zunderby-RpcProtocolVersion: 1.7\n"
            "X-Zunderby-SecurityProtocol: loopback_test\nX-Zunderby-SecurityVersion: 1 2\n\n");
  EXPECT_EQ(upgradeRequestText(9, "p", "2", "a,b"),
            "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Zunderby-RpcProtocolVersion: 1.9\n"
            "X-Zunderby-SecurityProtocol: p\nX-Zunderby-SecurityVersion: 2\n"
            "X-Zunderby-SecurityInfo: a,b\n\n");
}

// The part after the dot is a whole number, not a decimal fraction: "1.10" is 10 and exceeds the
// maximum of 9, while "1.09" is 9 and passes.
TEST(UpgradeTest, VersionHeader) {
  struct Case {
    std::string value;
    int32_t want;  // 0: fails with `err`
    std::string err;
  } cases[] = {
      {"1.4", 4, ""},
      {"1.9", 9, ""},
      {"1.3", 0,
       "bad X-Zunderby-Rpcprotocolversion: \"1.3\" interpreted as 1.3 below minimum of 1.4"},
      {"1.10", 0,
       "bad X-Zunderby-Rpcprotocolversion: \"1.10\" interpreted as 1.10 larger than sent version "
       "1.9"},
      {"2.5", 0, "bad X-Zunderby-Rpcprotocolversion: \"2.5\""},
      {"1.", 0, "bad X-Zunderby-Rpcprotocolversion: \"1.\""},
      {"1x5", 0, "bad X-Zunderby-Rpcprotocolversion: \"1x5\""},
      {"", 0, "bad X-Zunderby-Rpcprotocolversion: \"\""},
      // Decimal digits only: no sign, blank or base prefix.
      {"1.+9", 0, "bad X-Zunderby-Rpcprotocolversion: \"1.+9\""},
      {"1.-5", 0, "bad X-Zunderby-Rpcprotocolversion: \"1.-5\""},
      {"1. 9", 0, "bad X-Zunderby-Rpcprotocolversion: \"1. 9\""},
      {"1.0x9", 0, "bad X-Zunderby-Rpcprotocolversion: \"1.0x9\""},
      {"1.09", 9, ""},
      {"1.99999999999999999999", 0,
       "bad X-Zunderby-Rpcprotocolversion: \"1.99999999999999999999\""},
  };
  for (const Case& c : cases) {
    auto v = parseProtocolVersionResponse(kName, c.value, 4, 9);
    // Zero can mark a failure because it lies below the minimum of 4, so no accepted value equals
    // it.
    if (c.want) {
      ASSERT_TRUE(v.ok()) << c.value << ": " << v.error().message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.ok()) << c.value;
      EXPECT_EQ(v.error().message(), c.err);
    }
  }
}

// Feeds `text` one byte at a time and gives what was consumed.
platform::Result<httpHead> ParseBytewise(std::string_view text, size_t* used) {
  // Single bytes make the parser carry an unfinished line from call to call, and split each CRLF
  // pair across two calls.
  httpHeadParser p;
  *used = 0;
  // Stopping at Done keeps the bytes after the head out of the count.
  for (size_t i = 0; i < text.size() && !p.Done(); ++i) {
    auto n = p.Feed(text.substr(i, 1));
    if (!n.ok()) return n.error();
    *used += *n;
  }
  if (!p.Done()) return platform::NewError("incomplete");
  return p.Head();
}

TEST(UpgradeTest, ReplyHeadStopsAtTheEmptyLine) {
  // In the first case the 55 bytes are 17 for the status line, 36 for the header and 2 for the
  // empty line, leaving "FRAME" unread. In the second they are 16 + 34 + 18 + 1 = 69, so the
  // announced 3-byte body is not counted.
  struct Case {
    std::string text;
    size_t used;
    int code;
    int64_t length;
    std::string err;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\nX-Zunderby-RpcProtocolVersion: 1.9\r\n\r\nFRAME", 55, 200, -1, ""},
      {"HTTP/1.0 200 OK\nx-zunderby-RPCPROTOCOLVERSION:1.4\nContent-Length: 3\n\nabcFRAME", 69, 200,
       3, ""},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", 26, 403, -1, ""},
      {"HTTP/1.0 200 OK\nContent-Length: -1\n\n", 0, 0, 0, "bad Content-Length \"-1\""},
      {"HTTP/1.0 200 OK\nContent-Length: 1x\n\n", 0, 0, 0, "bad Content-Length \"1x\""},
      {"HTTP/1.0 2x0 OK\n\n", 0, 0, 0, "malformed HTTP status code \"2x0\""},
      {"HTTP/1.0 020 OK\n\n", 0, 0, 0, "malformed HTTP status code \"020\""},
      {"HTTP/1.0 200 OK\nno colon\n\n", 0, 0, 0, "malformed MIME header line: \"no colon\""},
      {"HTTP/1.0 200 OK\n folded\n\n", 0, 0, 0, "malformed MIME header initial line: \" folded\""},
  };
  for (const Case& c : cases) {
    size_t used = 0;
    auto head = ParseBytewise(c.text, &used);
    // A parser error is carried into r, so the check below covers failures of both stages. "no
    // colon" fails in the parser, "2x0" only in interpretReplyHead.
    platform::Result<upgradeReply> r =
        head.ok() ? interpretReplyHead(*head) : platform::Result<upgradeReply>(head.error());
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(used, c.used) << c.text;
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->contentLength, c.length);
  }
  // The header is sent in lower case and looked up in mixed case, so both spellings must reach the
  // same canonical key.
  size_t used = 0;
  auto head = ParseBytewise("HTTP/1.0 200 OK\nx-zunderby-rpcprotocolversion: 1.4\n\n", &used);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Get("X-Zunderby-RpcProtocolVersion"), "1.4");
  EXPECT_EQ(interpretReplyHead(*head)->status, "200 OK");
}

TEST(UpgradeTest, HeaderBlockIsBounded) {
  std::string text = "HTTP/1.0 200 OK\n";
  while (text.size() < 20 * 1024) text += "X-Filler: " + std::string(100, 'f') + "\n";
  text += "\n";
  httpHeadParser p;
  // After the 16-byte status line, 147 filler lines of 111 bytes reach 16333. The bound then falls
  // 51 bytes into the next line, and Feed fails there without reading the remainder.
  auto n = p.Feed(text);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "header block larger than 16384 bytes");
  // A block just under the bound is fine.
  std::string fits =
      "HTTP/1.0 200 OK\nX-Filler: " + std::string(kMaxHeaderBlock - 28, 'f') + "\n\n";
  // The 28 bytes taken off are 16 for the status line with its line feed, 10 for "X-Filler: " and
  // 2 for the closing line feeds. The head therefore fills the bound exactly.
  ASSERT_EQ(fits.size(), kMaxHeaderBlock);
  httpHeadParser q;
  auto m = q.Feed(fits + "rest");
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The count leaves out the four bytes of "rest", even though they came in the same call.
  EXPECT_EQ(*m, kMaxHeaderBlock);
  EXPECT_TRUE(q.Done());
}

TEST(UpgradeTest, ServerSideReadsTheRequestAndAnswers) {
  httpHeadParser p;
  std::string req = upgradeRequestText(9, "loopback_test", "1 2", "info");
  // The client's own text is the input, so this also checks that writer and reader agree on header
  // names and LF line ends.
  ASSERT_TRUE(p.Feed(req).ok());
  ASSERT_TRUE(p.Done());
  auto r = interpretRequestHead(p.Head());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->wireVersion, 9);
  EXPECT_EQ(r->protocol, "loopback_test");
  EXPECT_EQ(r->securityVersions, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(r->securityInfo, "info");

  // The offer is a decimal version no lower than the lowest one.
  struct Offer {
    // The values sit on both sides of each limit: 1.3 and 1.4 around the minimum, 1.1000 and
    // 1.1001 around the cap. Above the cap the message has no "interpreted as" part.
    std::string value;
    int32_t want;  // 0: refused with `err`
    std::string err;
  } offers[] = {
      {"1.4", 4, ""},
      {"1.1000", 1000, ""},
      {"1.3", 0,
       "bad X-Zunderby-Rpcprotocolversion: \"1.3\" interpreted as 1.3 below minimum of 1.4"},
      {"1.0", 0,
       "bad X-Zunderby-Rpcprotocolversion: \"1.0\" interpreted as 1.0 below minimum of 1.4"},
      {"1.+9", 0, "bad X-Zunderby-Rpcprotocolversion: \"1.+9\""},
      {"1.-1", 0, "bad X-Zunderby-Rpcprotocolversion: \"1.-1\""},
      {"1.1001", 0, "bad X-Zunderby-Rpcprotocolversion: \"1.1001\""},
      {"2.9", 0, "bad X-Zunderby-Rpcprotocolversion: \"2.9\""},
  };
  for (const Offer& o : offers) {
    SCOPED_TRACE(o.value);
    // A parser reads a single head and then consumes nothing more, so each offer needs a new one.
    httpHeadParser q;
    ASSERT_TRUE(
        q.Feed("GET /___rPc_sWiTcH___ HTTP/1.0\nX-Zunderby-RpcProtocolVersion: " + o.value + "\n\n")
            .ok());
    auto got = interpretRequestHead(q.Head());
    if (o.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->wireVersion, o.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), o.err);
    }
  }

  EXPECT_EQ(upgradeAnswerText(7, 0),
            "HTTP/1.0 200 OK\r\nX-Zunderby-RpcProtocolVersion: 1.7\r\n\r\n");
  EXPECT_EQ(upgradeAnswerText(9, 1),
            "HTTP/1.0 200 OK\r\nX-Zunderby-RpcProtocolVersion: 1.9\r\n"
            "X-Zunderby-SecurityVersion: 1\r\n\r\n");
  EXPECT_EQ(upgradeRefusalText(403, "Forbidden"), "HTTP/1.0 403 Forbidden\r\n\r\n");
}

}  // namespace
}  // namespace zb::upgrade
