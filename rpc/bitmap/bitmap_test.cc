/*
 * Tests the bitmap where its word arithmetic can slip: ranges that cross or touch a word boundary,
 * lengths that end inside a word, and capacities around a doubling. Several checks read the raw
 * words through Uint64s, which shows stray bits that the bounded methods would refuse to look at.
 * The death tests match the message, and so also which method reports the misuse.
 */
#include "rpc/bitmap/bitmap.h"

#include <gtest/gtest.h>

namespace zb::bitmap {
namespace {

TEST(Bitmap, RangesAcrossWords) {
  Bitmap b = Bitmap::New(70);
  EXPECT_EQ(b.Len(), 70);
  EXPECT_EQ(b.NextSetInRange(0, 70), -1);
  b.SetRange(3, 67);
  EXPECT_EQ(b.NextSetInRange(0, 70), 3);
  EXPECT_EQ(b.Uint64s()[0], ~uint64_t{0} << 3);
  // Bits 64 to 66 are the lowest three of the second word; 67 is the excluded end.
  EXPECT_EQ(b.Uint64s()[1], uint64_t{0b111});
  b.Clear(3);
  // The one bit in this range was just cleared, and bit 4, although set, lies outside it.
  EXPECT_EQ(b.NextSetInRange(3, 4), -1);
  EXPECT_EQ(b.NextSetInRange(3, 70), 4);
  EXPECT_EQ(b.NextSetInRange(67, 70), -1);
  EXPECT_EQ(b.NextSetInRange(64, 70), 64);
  EXPECT_EQ(b.NextSetInRange(5, 5), -1);  // empty range
  EXPECT_EQ(b.NextSetInRange(9, 2), -1);  // inverted range
  b.SetRange(10, 10);                     // nothing
  EXPECT_TRUE(b.Get(66));
  EXPECT_FALSE(b.Get(67));

  // Within one word, and a word boundary exactly.
  Bitmap c = Bitmap::New(128);
  // The end equals the length and a multiple of 64, so the last word touched must be word 1, not
  // word 2.
  c.SetRange(64, 128);
  EXPECT_EQ(c.NextSetInRange(0, 64), -1);
  EXPECT_EQ(c.NextSetInRange(0, 128), 64);
  c.SetRange(5, 6);
  EXPECT_EQ(c.NextSetInRange(0, 64), 5);
  EXPECT_EQ(c.Uint64s()[0], uint64_t{1} << 5);
}

TEST(Bitmap, BitsBeyondTheLengthStayZero) {
  Bitmap b = Bitmap::New(130);
  b.SetRange(0, 130);
  b.Resize(65);
  ASSERT_EQ(b.Uint64s().size(), 2u);
  // Of 65 bits, one falls in the second word; the rest of that word must have been cleared.
  EXPECT_EQ(b.Uint64s()[1], uint64_t{1});
  // Growing back brings the dropped bits back as zeros.
  b.Resize(130);
  EXPECT_EQ(b.NextSetInRange(65, 130), -1);
  EXPECT_EQ(b.NextSetInRange(0, 130), 0);

  // A capacity below the length cuts the bitmap.
  b.SetApproxCap(10);
  EXPECT_EQ(b.Len(), 10);
  EXPECT_EQ(b.CapWords(), 1);
  // Ten bits remain, the lowest ten of the single word.
  EXPECT_EQ(b.Uint64s()[0], uint64_t{0x3FF});
  // Lengthening within the same word exposes bits 10 to 63, which were ones before the cut.
  b.Resize(64);
  EXPECT_EQ(b.NextSetInRange(10, 64), -1);
}

TEST(Bitmap, GrowsByDoubling) {
  Bitmap b = Bitmap::New(70);
  EXPECT_EQ(b.CapWords(), 2);
  b.Resize(200);  // 4 words: doubled from 2 until at least 8
  EXPECT_EQ(b.CapWords(), 8);
  b.Resize(500);  // 8 words fit
  EXPECT_EQ(b.CapWords(), 8);
  Bitmap e;
  e.Resize(1);  // from no storage: 1, then 2
  EXPECT_EQ(e.CapWords(), 2);
}

TEST(BitmapDeathTest, MisuseIsFatal) {
  Bitmap b = Bitmap::New(70);
  EXPECT_DEATH(b.Clear(70), "Bitmap.Clear: index 70 not in bitmap range \\[0, 70\\)");
  EXPECT_DEATH(b.Clear(-1), "Bitmap.Clear: index -1 not in bitmap range \\[0, 70\\)");
  EXPECT_DEATH(b.SetRange(-1, 3),
               "Bitmap.SetRange: range \\[-1, 3\\) is not in bitmap range \\[0, 70\\)");
  EXPECT_DEATH(b.SetRange(0, 71),
               "Bitmap.SetRange: range \\[0, 71\\) is not in bitmap range \\[0, 70\\)");
  EXPECT_DEATH((void)b.NextSetInRange(69, 71),
               "Bitmap.NextSetInRange: range \\[69, 71\\) is not in bitmap range \\[0, 70\\)");
  EXPECT_DEATH(b.Resize(-2), "Bitmap.Resize: negative length -2");
  EXPECT_DEATH(b.SetApproxCap(-3), "Bitmap.SetApproxCap: negative capacity -3");
  // New reserves before it resizes, so a negative count is reported by SetApproxCap.
  EXPECT_DEATH((void)Bitmap::New(-4), "Bitmap.SetApproxCap: negative capacity -4");
}

}  // namespace
}  // namespace zb::bitmap
