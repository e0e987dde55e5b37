/*
 * Checks that objects and lists made in an arena start zeroed, that decoding puts sub-messages in
 * the arena of the message it fills, and that allocating after Free ends the process.
 */
#include "base/arena/arena.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/prototext/codec.h"
#include "util/task/status.pb.h"

namespace zb::arena {
namespace {

struct Point {
  int64_t x, y;
};

TEST(Arena, ObjectsAndListsAreZeroed) {
  Arena a;
  Point* p = a.New<Point>();
  EXPECT_EQ(p->x, 0);
  EXPECT_EQ(p->y, 0);
  p->x = 7;

  std::span<uint32_t> list;
  a.Slice(&list, 1000);
  ASSERT_EQ(list.size(), 1000u);
  for (uint32_t v : list) ASSERT_EQ(v, 0u);
  // Writing the last element, index 999 of 1000, and then asking for an empty list must leave the
  // earlier object alone, which the final check of p->x shows.
  list[999] = 1;
  std::span<Point> empty;
  a.Slice(&empty, 0);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(p->x, 7);
}

TEST(Arena, DecodedMessagesLiveInTheArena) {
  util::StatusProto src;
  src.set_code(5);
  src.set_message("gone");
  src.mutable_message_set()
      ->MutableExtension(util::StatusProto::message_set_extension)
      ->set_space("inner");
  auto bytes = prototext::Marshal(src);
  ASSERT_TRUE(bytes.ok());

  Arena a;
  auto* m = a.New<util::StatusProto>();
  EXPECT_EQ(m->GetArena(), a.get());
  // Unmarshal returns an error that tests true on failure, so ASSERT_FALSE means the decoding
  // worked.
  ASSERT_FALSE(prototext::Unmarshal(*bytes, m));
  EXPECT_EQ(m->message(), "gone");
  EXPECT_EQ(m->message_set().GetArena(), a.get());
  EXPECT_EQ(m->message_set().GetExtension(util::StatusProto::message_set_extension).space(),
            "inner");
  EXPECT_GT(a.get()->SpaceUsed(), 0u);
  a.Free();  // the message and its parts go at once; sanitizers see no leak
  EXPECT_TRUE(a.freed());
  EXPECT_EQ(a.get(), nullptr);
}

TEST(ArenaDeathTest, UseAfterFree) {
  Arena a;
  a.Free();
  EXPECT_DEATH(a.New<Point>(), "arena: allocation after Free");
}

}  // namespace
}  // namespace zb::arena
