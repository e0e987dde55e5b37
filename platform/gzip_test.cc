/*
 * Checks the gzip functions by round trips, by looking at single bytes of the compressed form and
 * by comparing exact error texts. The inputs are repetitive, so the compressed sizes stay well
 * under the limits asserted. Texts that begin with "gzip read:" end in zlib's own wording.
 */
#include "platform/gzip.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

namespace zb::platform {
namespace {

TEST(Gzip, RoundTripsAndConcatenatedMembers) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  Result<std::string> z = GzipCompress(text);
  ASSERT_TRUE(z.ok()) << z.error().message();
  // A gzip header takes at least ten bytes; stopping here keeps the two index reads below in
  // range.
  ASSERT_GE(z->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
  EXPECT_LT(z->size(), text.size() / 4);

  // The bound equals the output size, which passes because only output beyond it is refused.
  Result<std::string> back = GzipDecompress(*z, text.size());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, text);

  // Two members read as their concatenation, as gzip(1) does.
  Result<std::string> two = GzipDecompress(*z + *z, 2 * text.size());
  ASSERT_TRUE(two.ok()) << two.error().message();
  EXPECT_EQ(*two, text + text);

  Result<std::string> empty = GzipCompress("");
  ASSERT_TRUE(empty.ok());
  Result<std::string> none = GzipDecompress(*empty, 0);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, "");
}

TEST(Gzip, Levels) {
  std::string text(70000, 'x');  // more than one stored block holds
  Result<std::string> stored = GzipCompress(text, kGzipNoCompression);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  // Byte 10 follows the fixed header; bits 1 and 2 hold the deflate block type, and 0 means
  // stored.
  EXPECT_EQ((*stored)[10] & 0x06, 0) << "first deflate block is not stored";
  EXPECT_GT(stored->size(), text.size());
  EXPECT_EQ(*GzipDecompress(*stored, text.size()), text);

  Result<std::string> best = GzipCompress(text, kGzipBestCompression);
  ASSERT_TRUE(best.ok());
  EXPECT_LT(best->size(), 1000u);
  EXPECT_EQ(*GzipDecompress(*best, text.size()), text);

  // The nearest values on either side of the accepted -1 to 9.
  for (int bad : {-2, 10}) {
    Result<std::string> z = GzipCompress(text, bad);
    ASSERT_FALSE(z.ok()) << bad;
    EXPECT_EQ(z.error().message(), "gzip: invalid compression level: " + std::to_string(bad));
  }
}

TEST(Gzip, BadInputAndBound) {
  std::string text(100000, 'a');
  std::string z = *GzipCompress(text);
  // The truncated row cuts into the eight-byte trailer, so the data is whole but its checksum is
  // not. In the bound row six full 16384-byte buffers give 98304 bytes, and the last 1696 would
  // make 100000, one over the limit.
  struct Case {
    const char* name;
    std::string input;
    size_t bound;
    const char* want;
  } cases[] = {
      {"empty", "", 10, "gzip: unexpected EOF"},
      {"truncated", z.substr(0, z.size() - 5), text.size(), "gzip: unexpected EOF"},
      {"not gzip", "hello world", 100, "gzip read: incorrect header check"},
      {"trailing junk", z + "xyz", text.size(), "gzip read: incorrect header check"},
      {"over the bound", z, text.size() - 1, "gzip: output exceeds 99999 bytes"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = GzipDecompress(c.input, c.bound);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  std::string bad = z;
  // The trailer is four bytes of CRC and then four of length, so size - 6 falls inside the CRC and
  // the data itself still inflates.
  bad[bad.size() - 6] ^= 0x55;  // the CRC no longer matches
  Result<std::string> r = GzipDecompress(bad, text.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "gzip read: incorrect data check");
}

}  // namespace
}  // namespace zb::platform
