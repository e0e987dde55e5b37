/*
 * Holds the tess printer that works straight from wire bytes to the full decode, and the text
 * printer that works from wire bytes to the reflection printer. Each input goes through FullDecode
 * and WireDecode, whose lines and error must be equal, and through WireText and ReflectionText,
 * which must also agree. Three sources feed these comparisons: a table of hand-built messages with
 * pinned results, nested messages and groups around the depth limit, and the corpus files with
 * prefixes of them. The table alone fixes what the right answer is; the other two prove agreement
 * only.
 */
#include "cmd/tailwick/tesswire.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/tailwick/tessfold.h"
#include "cmd/tailwick/tesswire_check.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/wiretext_check.h"
#include "testing/wire.h"
#include "zunderby/logging/v2/logging.pb.h"

namespace zb::tailwick {
namespace {

namespace logv2 = ::zunderby::logging::v2;

using testutil::Int;
using testutil::Len;
using testutil::Tag;
using testutil::Varint;

// Wraps a body as one element of field 1 of the response. Concatenating several results gives
// several entries, because a repeated field is simply its tag and length written again.
std::string Entry(std::string_view body) { return Len(1, body); }
const std::string kStdout = Len(12, "projects/p/logs/a%2Fstdout");
const std::string kRequests = Len(12, "projects/p/logs/a%2Frequests");
// 18690 days and 18367 seconds after the epoch: 18690 days lead to 2021-03-04, and 18367 = 5*3600
// + 6*60 + 7 gives 05:06:07. Entries without this field print the epoch itself, 1970-01-01
// 00:00:00.
const std::string kTime = Len(9, Int(1, 1614834367));

// The text form of the same bytes both ways: straight from the wire (after
// the check) and by reflection over the decoded response.
prototext::TextOutcome WireText(std::string_view wire, bool* decided) {
  return prototext::WireTextOutcome(logv2::TailLogEntriesResponse::descriptor(), wire, decided);
}
prototext::TextOutcome ReflectionText(std::string_view wire) {
  return prototext::ReflectionText(logv2::TailLogEntriesResponse::descriptor(), wire);
}

// The wire is a std::string because it may hold zero bytes; literals containing them are built
// with an explicit length, or they would be cut at the first zero.
struct Case {
  const char* name;
  std::string wire;
  const char* want;  // the printed lines, or the error text
};

// Every case is run both ways; `want` pins what both give.
TEST(TessWire, AgreesWithTheFullDecode) {
  // Must outlive the table, which keeps pointers into it through c_str(). The "grpc-less: " prefix
  // is only a marker that tells an expected error from expected lines.
  const std::string kBadWire =
      "grpc-less: proto: cannot parse invalid wire-format data for "
      "zunderby.logging.v2.TailLogEntriesResponse";
  // Some rows need arithmetic. Nanos carry into seconds: 59 s plus 2000000000 ns is 61 s, so
  // 00:01:01; -1 ns borrows a second and lands on 23:59:59 of the day before the epoch. A varint
  // may take ten bytes, even with bits beyond 64, but not eleven. In the malformed tags the low
  // three bits are the wire type: 0x0c is field 1 with type 4, an end without a start, and 0x02 is
  // field 0 with type 2.
  const Case cases[] = {
      {"one line", Entry(kStdout + kTime + Len(3, "boom")), "2021-03-04 05:06:07 boom\n"},
      {"requests", Entry(kRequests + kTime + Len(7, Len(1, "GET") + Int(4, 200) + Len(2, "/a"))),
       "2021-03-04 05:06:07 GET 200 /a\n"},
      {"skipped logs",
       Entry(Len(12, "p/logs/syslog") + Len(3, "x")) + Entry(Len(12, "p/logs/a%2Fother")), ""},
      {"last name wins", Entry(Len(12, "p/logs/syslog") + Len(3, "x") + kStdout),
       "1970-01-01 00:00:00 x\n"},
      {"timestamp parts merge",
       Entry(kStdout + Len(9, Int(1, 86400)) + Len(9, Int(2, 5)) + Len(3, "m")),
       "1970-01-02 00:00:00 m\n"},
      {"later seconds win",
       Entry(kStdout + Len(9, Int(1, 86400)) + Len(9, Int(1, 60)) + Len(3, "m")),
       "1970-01-01 00:01:00 m\n"},
      {"http parts merge",
       Entry(kRequests + Len(7, Len(1, "POST")) + Len(7, Int(4, 404)) + Len(7, Len(1, "PUT"))),
       "1970-01-01 00:00:00 PUT 404 \n"},
      {"negative status", Entry(kRequests + Len(7, Int(4, static_cast<uint64_t>(-5)))),
       "1970-01-01 00:00:00  -5 \n"},
      {"another oneof member clears the text", Entry(kStdout + Len(3, "gone") + Len(6, "")),
       "1970-01-01 00:00:00 \n"},
      {"the text after another member", Entry(kStdout + Len(2, Len(1, "t/x")) + Len(3, "back")),
       "1970-01-01 00:00:00 back\n"},
      {"a member with the wrong wire type is unknown", Entry(kStdout + Len(3, "kept") + Int(6, 1)),
       "1970-01-01 00:00:00 kept\n"},
      {"a name with the wrong wire type is unknown", Entry(Int(12, 5) + kStdout + Len(3, "w")),
       "1970-01-01 00:00:00 w\n"},
      {"nanos carry", Entry(kStdout + Len(9, Int(1, 59) + Int(2, 2000000000)) + Len(3, "c")),
       "1970-01-01 00:01:01 c\n"},
      {"negative nanos borrow",
       Entry(kStdout + Len(9, Int(2, static_cast<uint64_t>(-1))) + Len(3, "b")),
       "1969-12-31 23:59:59 b\n"},
      {"unknown fields of every wire type",
       Entry(kStdout + Len(3, "u") + Int(1000, 7) + Tag(1001, 1) + "12345678" + Tag(1002, 5) +
             "1234" + Len(1003, "\xff") + Tag(1004, 3) + Int(1, 1) + Tag(1004, 4)) +
           Int(99, 1),
       "1970-01-01 00:00:00 u\n"},
      {"an eleven-byte varint",
       Entry(kStdout) + Tag(99, 0) + std::string(10, '\x80') + std::string(1, '\0'),
       kBadWire.c_str()},
      {"a ten-byte varint",
       Entry(kStdout) + Tag(99, 0) + std::string(9, '\xff') + std::string(1, '\x7f'),
       "1970-01-01 00:00:00 \n"},
      {"invalid UTF-8 in the name", Entry(Len(12, "p/logs/a%2Fstdout\xff")), kBadWire.c_str()},
      {"invalid UTF-8 in an unprinted label", Entry(kStdout + Len(11, Len(1, "\xc0\xaf"))),
       kBadWire.c_str()},
      {"a surrogate", Entry(kStdout + Len(3, "\xed\xa0\x80")), kBadWire.c_str()},
      {"past U+10FFFF deep in a struct",
       Entry(kStdout + Len(6, Len(1, Len(1, "\xf4\x90\x80\x80")))), kBadWire.c_str()},
      {"four-byte UTF-8", Entry(kStdout + Len(3, "\xf0\x9f\x98\x80")),
       "1970-01-01 00:00:00 \xf0\x9f\x98\x80\n"},
      {"bytes are not UTF-8 checked", Entry(kStdout + Len(2, Len(2, "\xff"))),
       "1970-01-01 00:00:00 \n"},
      {"a truncated varint", Entry(kStdout) + "\x08\xff", kBadWire.c_str()},
      {"a zero tag", Entry(kStdout) + std::string(1, '\0'), kBadWire.c_str()},
      {"field number zero", std::string("\x02\x00", 2), kBadWire.c_str()},
      {"an end tag at the top", "\x0c", kBadWire.c_str()},
      {"an end tag in an entry", Entry(kStdout + Tag(5, 4)), kBadWire.c_str()},
      {"mismatched group ends", Entry(kStdout + Tag(50, 3) + Tag(51, 4)), kBadWire.c_str()},
      {"an unterminated group", Tag(50, 3) + Int(1, 1), kBadWire.c_str()},
      {"wire type 6", std::string("\x0e\x00", 2), kBadWire.c_str()},
      {"wire type 7", Entry(kStdout + "\x7f"), kBadWire.c_str()},
      {"a length past the end",
       "\x0a\x10"
       "abc",
       kBadWire.c_str()},
      {"a six-byte tag", std::string("\x88\x80\x80\x80\x80\x00\x01", 7), kBadWire.c_str()},
      {"a single number sent length-delimited is unknown", Entry(kStdout) + Len(2, Len(2, "\x80")),
       "1970-01-01 00:00:00 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome full = FullDecode(c.wire), wire = WireDecode(c.wire);
    // Compares lines and error together, so the checks on `full` below pin the wire path as well.
    EXPECT_EQ(full, wire);
    bool decided;
    // The same bytes also go through the two text printers; which of them the wire printer settled
    // itself is not looked at here.
    EXPECT_EQ(WireText(c.wire, &decided), ReflectionText(c.wire));
    std::string want = c.want;
    if (want.starts_with("grpc-less: ")) {
      // Drops the eleven characters of "grpc-less: ", leaving the error text that both decoders
      // give.
      EXPECT_EQ(full.error, want.substr(11));
    } else {
      EXPECT_EQ(full.error, "");
      EXPECT_EQ(full.lines, want);
    }
  }
}

// The nesting limit falls at the same depth both ways, for sub-messages
// and for unknown groups alike.
TEST(TessWire, NestingLimitAgrees) {
  // Shared by both loops: the test must meet at least one accepted and one rejected input,
  // otherwise agreement would say nothing about the limit.
  bool saw_ok = false, saw_fail = false;
  for (int depth = 25; depth <= 40; ++depth) {
    std::string v;
    // Builds from the inside out. Each step adds three levels: a map entry with key "k", the value
    // in it, and the struct in that value. With the entry and its outer struct, depth 25 nests 77
    // messages below the response and depth 40 nests 122.
    for (int i = 0; i < depth; ++i) v = Len(1, Len(1, "k") + Len(2, Len(5, v)));
    std::string wire = Entry(kStdout + Len(6, v));
    Outcome full = FullDecode(wire);
    EXPECT_EQ(full, WireDecode(wire)) << depth;
    bool decided;
    EXPECT_EQ(WireText(wire, &decided), ReflectionText(wire)) << depth;
    (full.error.empty() ? saw_ok : saw_fail) = true;
  }
  for (int depth = 95; depth <= 105; ++depth) {
    std::string wire;
    // A group costs one level per start tag, so this range is narrower. All starts come before all
    // ends, which makes the groups nest instead of following one another.
    for (int i = 0; i < depth; ++i) wire += Tag(9, 3);
    for (int i = 0; i < depth; ++i) wire += Tag(9, 4);
    Outcome full = FullDecode(wire);
    EXPECT_EQ(full, WireDecode(wire)) << depth;
    bool decided;
    EXPECT_EQ(WireText(wire, &decided), ReflectionText(wire)) << depth;
    (full.error.empty() ? saw_ok : saw_fail) = true;
  }
  EXPECT_TRUE(saw_ok && saw_fail);  // the ranges straddle the limit
}

// Every response of the fuzz corpus prints the same, or fails the same,
// both ways, in tess and in the text form; so does every prefix of it,
// which covers cuts at each byte.
TEST(TessWire, CorpusAgrees) {
  std::filesystem::path dir = ZB_TAIL_CORPUS;
  int files = 0, decided_texts = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    // Binary mode, so that no byte of the message is translated on reading.
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string wire = ss.str();
    SCOPED_TRACE(f.path().filename().string());
    // Up to 2000 bytes the prefixes grow by one byte, from empty to the whole file. Larger files
    // step by 97, since every prefix is decoded four times and the cost grows with the square of
    // the size.
    for (size_t n = 0; n <= wire.size(); n += (wire.size() > 2000 ? 97 : 1)) {
      std::string cut = wire.substr(0, n);
      ASSERT_EQ(FullDecode(cut), WireDecode(cut)) << "prefix " << n;
      bool decided;
      ASSERT_EQ(WireText(cut, &decided), ReflectionText(cut)) << "prefix " << n;
    }
    // The stride of 97 can miss the full length: for 2001 bytes the last cut is at 1940. The whole
    // file is therefore run on its own.
    ASSERT_EQ(FullDecode(wire), WireDecode(wire));
    bool decided;
    ASSERT_EQ(WireText(wire, &decided), ReflectionText(wire));
    // Counts whole files only; what was decided for the prefixes is not added.
    decided_texts += decided;
    ++files;
  }
  // Guards against a directory with too few files, over which the loop would pass without testing
  // much.
  EXPECT_GT(files, 30);
  EXPECT_GT(decided_texts, 10);  // the wire printer writes every plain one itself
}

}  // namespace
}  // namespace zb::tailwick
