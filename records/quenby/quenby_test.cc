/*
 * Feeds the decoder streams written out by hand or built with testenc and compares the output, the
 * error and the number of bytes produced. Valid streams cover both literal forms, the command
 * forms and copies that reach into earlier blocks. Corrupt ones each carry one defect and must
 * report how far decoding got. Most tests go through Decode, which trims the buffer to the
 * reported count, so comparing the output checks the count as well.
 */
#include "records/quenby/quenby.h"
#include "records/quenby/testenc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zb::quenby {
namespace {

using namespace testenc;

// `cap` is separate from the length in the prefix, so a test can offer a buffer that is too short
// or longer than needed.
DecodeResult Decode(const std::string& in, std::string* out, size_t cap) {
  out->assign(cap, '\0');
  DecodeResult r = Decompress(std::span<char>(out->data(), out->size()), in);
  out->resize(r.n);
  return r;
}

// ---- tests ----

TEST(Quenby, RawLiteralsAndRepeatingCopy) {
  // After the prefix (9) and the command count (2), the word's top byte 0x02 is a literal run of 2
  // + 1 = 3. The next bits 010, 10 and 0000000010 are a copy of kind 2, length 4 + 2 = 6 and
  // offset 2 + 1 = 3. Four zero bytes then select raw literals.
  const std::string in = Bytes({0x01, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x50,
                                0x02, 0x00, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63});
  auto size = DecompressedSize(in);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 9u);
  std::string out;
  DecodeResult r = Decode(in, &out, 9);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(out, "abcabcabc");
  // Our encoder agrees with the example byte for byte.
  EXPECT_EQ(Bytes({0x01, 0x09}) + RawBlock({Lit(3), Copy(2, 6, 3)}, "abc"), in);
}

TEST(Quenby, CodedLiterals) {
  // The last word starts with the bits 101000 01, 000101 and 111100 1000. Code 40 picks long entry
  // (40 - 32) * 4 + 1 = 33, which is 0x41; code 5 is short entry 5; code 60 gives (60 - 48) * 16 +
  // 8 = 0xc8.
  const std::string in =
      Bytes({0x01, 0x03, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xff, 0xf0, 0x00, 0x00}) +
      kPresence + kClasses + Bytes({0, 0, 0, 0, 0, 0xc8, 0x17, 0xa1});
  ASSERT_EQ(in.size(), 48u);
  std::string out;
  DecodeResult r = Decode(in, &out, 3);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(out, Bytes({0x41, 0x05, 0xc8}));

  // Every byte value through all three codes, and a long literal run.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The run of 768 bytes needs the long literal form with 10 length bits, and its codes straddle
  // the ends of 64-bit words.
  all += all + all;
  r = Decode(Prefix(all.size()) + CodedBlock({Lit(all.size())}, all), &out, all.size());
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(out, all);
}

TEST(Quenby, CommandForms) {
  // Long literal runs (6 to 16 length bits) and the far ends of each copy
  // kind, reaching back across blocks.
  std::string src;
  // The i / 251 term shifts the pattern, which would otherwise repeat every 256 bytes and could
  // hide a wrong offset.
  for (int i = 0; i < 70000; ++i) src.push_back(static_cast<char>(i * 7 + i / 251));
  // A run of 54 is the shortest in the long form and 65536 the longest, with 16 length bits. The
  // prefix may state 0 because output is limited by the buffer, not by the stated length.
  std::string in = Prefix(0) + RawBlock({Lit(54), Lit(64), Lit(1000)}, src.substr(0, 1118)) +
                   RawBlock({Lit(65536)}, src.substr(1118, 65536));
  std::string want = src.substr(0, 1118 + 65536);
  struct C {
    int kind;
    uint32_t len, off;
  };
  // An offset of 65536 is stored as 65535 in 16 bits but needs a 17th bit once decoded. Offset 1
  // with length 15 repeats a single byte.
  for (C c : {C{2, 4, 1024}, C{3, 7, 8192}, C{4, 5, 65536}, C{5, 15, 1}, C{6, 8, 65536},
              C{7, 67, 40000}, C{7, 4, 1}}) {
    in += RawBlock({Copy(c.kind, c.len, c.off)}, "");
    for (uint32_t i = 0; i < c.len; ++i) want.push_back(want[want.size() - c.off]);
  }
  std::string out;
  DecodeResult r = Decode(in, &out, want.size());
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(out.size(), want.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of more than 65,000
  // bytes.
  EXPECT_TRUE(out == want);
}

TEST(Quenby, CopyAcrossBlocksOfBothKinds) {
  // The first copy takes "wxyz" from the raw block before it. The copy of 8 at offset 2 repeats
  // the two coded literals four more times, which makes 18 bytes, and the last copy starts at 18 -
  // 15 = 3, the first "z".
  const std::string in = Prefix(23) + RawBlock({Lit(4)}, "wxyz") +
                         CodedBlock({Copy(2, 4, 4), Lit(2), Copy(5, 8, 2)}, "\x01\x7f") +
                         RawBlock({Copy(3, 5, 15)}, "");
  std::string out;
  DecodeResult r = Decode(in, &out, 23);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(out, "wxyzwxyz" + std::string("\x01\x7f\x01\x7f\x01\x7f\x01\x7f\x01\x7f") + "zwxyz");
}

TEST(Quenby, LengthAndPrefix) {
  std::string out;
  // An empty stream: count 0 whatever the buffer.
  for (size_t cap : {0, 5}) {
    // A count byte of 0 states length 0, and with no bytes after it the block loop ends at once.
    DecodeResult r = Decode(Bytes({0x00}), &out, cap);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, 0u);
  }
  // In order: no count byte, a count above 4, fewer length bytes than counted, and 0x80000000, the
  // smallest length that is refused.
  for (const std::string& bad :
       {std::string(), Bytes({5}), Bytes({2, 1}), Bytes({4, 0, 0, 0, 0x80})}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    auto size = DecompressedSize(bad);
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error(), ErrCorruptInput());
    DecodeResult r = Decode(bad, &out, 100);
    EXPECT_EQ(r.err, ErrCorruptInput());
    EXPECT_EQ(r.n, 0u);
  }
  // This is the largest length accepted. Only the size is asked for, so no such buffer is needed,
  // and the byte after the prefix is ignored.
  EXPECT_EQ(*DecompressedSize(Bytes({4, 0xff, 0xff, 0xff, 0x7f, 0xaa})), 0x7fffffffu);

  // Too little space; a longer buffer is fine.
  const std::string nine = Bytes({0x01, 0x09}) + RawBlock({Lit(3), Copy(2, 6, 3)}, "abc");
  DecodeResult r = Decode(nine, &out, 8);
  EXPECT_EQ(r.err.message(), "quenby: too little space to decompress: want 9 have 8");
  // The space check comes before the first block, so nothing has been produced.
  EXPECT_EQ(r.n, 0u);
  r = Decode(nine, &out, 20);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(out, "abcabcabc");

  // The stated length is not held against what the blocks produce.
  const std::string body = RawBlock({Lit(3), Copy(2, 6, 3)}, "abc");
  // The block makes 9 bytes, more than the first stated length and fewer than the second.
  for (uint32_t stated : {5u, 20u}) {
    r = Decode(Prefix(stated) + body, &out, 20);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, 9u);
  }
}

TEST(Quenby, CorruptInputKeepsTheCountProduced) {
  const std::string ok = RawBlock({Lit(3)}, "abc");
  std::string presence95 = kPresence;
  // Clearing the lowest bit of the twelfth presence byte drops value 95.
  presence95[11] = '\xfe';
  // A thirteenth presence byte adds value 96; it is read only if the mask has a thirteenth bit,
  // hence mask97.
  std::string presence97 = kPresence + "\x80";
  const std::string mask97 = Bytes({0xff, 0xf8, 0x00, 0x00});
  std::string classes33 = kClasses;
  // This bit moves value 32 into the short class, which already has its 32 entries.
  classes33[4] = '\x80';
  struct Case {
    const char* name;
    std::string in;
    size_t cap;
    size_t produced;
  };
  // Each `cap` is at least the stated length, so no case stops at the space check. A run or copy
  // that does not fit is refused whole, so `produced` counts the commands finished before it. In
  // the missing word case each zero command takes 8 bits: one word holds eight of the 20, and the
  // 7 bytes after it are no whole word.
  const std::vector<Case> cases = {
      {"one byte left over", Prefix(3) + ok + "x", 3, 3},
      {"nine bytes left over", Prefix(3) + ok + std::string(9, 'x'), 3, 3},
      {"command stream needs a missing word",
       Prefix(3) + Bytes({20, 0}) + std::string(12, '\0') + "abc", 20, 0},
      {"no room for the mask", Prefix(3) + Commands({Lit(1)}) + std::string(2, '\0'), 3, 0},
      {"offset beyond the output", Prefix(10) + RawBlock({Lit(3), Copy(2, 4, 4)}, "abc"), 10, 3},
      {"copy beyond the buffer", Prefix(6) + RawBlock({Lit(3), Copy(2, 4, 3)}, "abc"), 6, 3},
      {"literal beyond the buffer", Prefix(2) + ok, 2, 0},
      {"raw literals beyond the input", Prefix(5) + RawBlock({Lit(2), Lit(3)}, "abc"), 5, 2},
      {"coded literal beyond the buffer", Prefix(2) + CodedBlock({Lit(3)}, "abc"), 2, 0},
      {"95 values present", Prefix(3) + CodedBlock({Lit(3)}, "abc", presence95), 3, 0},
      {"97 values present", Prefix(3) + CodedBlock({Lit(3)}, "abc", presence97, kClasses, mask97),
       3, 0},
      {"33 short values", Prefix(3) + CodedBlock({Lit(3)}, "abc", kPresence, classes33), 3, 0},
      {"tables cut off", Prefix(3) + Commands({Lit(3)}) + kMask + kPresence + "\xff", 3, 0},
      {"no literal word",
       Prefix(3) + Commands({Lit(3)}) + kMask + kPresence + kClasses + std::string(3, '\0'), 3, 0},
      // 11 literals of 8 bits each need 88 bits: the second word is missing.
      // The block's output still counts.
      {"literal stream exhausted",
       Prefix(14) + ok + Commands({Lit(11)}) + kMask + kPresence + kClasses +
           CodedLiterals(std::string(11, 'A')).substr(0, 8),
       14, 14},
      {"second block cut short", Prefix(6) + ok + ok.substr(0, 9), 6, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    DecodeResult r = Decode(c.in, &out, c.cap);
    EXPECT_EQ(r.err, ErrCorruptInput());
    EXPECT_EQ(r.n, c.produced);
  }
}

TEST(Quenby, WritesNothingBeyondWhatItProduces) {
  const std::string in = Prefix(4) + RawBlock({Lit(3), Copy(2, 4, 4)}, "abc");
  std::string buf(16, '#');
  // This calls Decompress directly because Decode would trim away the bytes after the count. The
  // copy's offset 4 exceeds the 3 bytes held, so it must be refused before it writes.
  DecodeResult r = Decompress(std::span<char>(buf.data(), buf.size()), in);
  EXPECT_EQ(r.err, ErrCorruptInput());
  EXPECT_EQ(buf, "abc" + std::string(13, '#'));
}

}  // namespace
}  // namespace zb::quenby
