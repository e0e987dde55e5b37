#include "base/contextkey/contextkey.h"

#include <gtest/gtest.h>

#include <string>

namespace zb::contextkey {
namespace {

TEST(KeyTest, StringShowsComment) {
  const Key<int> k("rpc.InboundCall");
  EXPECT_EQ(k.String(), "contextkey.Key{rpc.InboundCall}");
  EXPECT_EQ(Key<int>("").String(), "contextkey.Key{}");
}

TEST(KeyTest, KeysWithTheSameCommentAreDifferentKeys) {
  static const Key<std::string> a("span");
  static const Key<std::string> b("span");
  auto ctx = platform::WithValue(platform::Background(), &a, std::string("under a"));
  ASSERT_NE(platform::ValueOf(ctx, &a), nullptr);
  EXPECT_EQ(*platform::ValueOf(ctx, &a), "under a");
  EXPECT_EQ(platform::ValueOf(ctx, &b), nullptr);

  // Shadowing under b leaves a's value alone.
  ctx = platform::WithValue(ctx, &b, std::string("under b"));
  EXPECT_EQ(*platform::ValueOf(ctx, &a), "under a");
  EXPECT_EQ(*platform::ValueOf(ctx, &b), "under b");
}

TEST(KeyTest, NewKeysOwnTheirNameAndAreDistinct) {
  // Held the way callers hold them, for the rest of the process.
  std::string name = "veltrum";
  static const Key<int>* a = New<int>(name);
  name.assign("overwritten");  // the key keeps its own copy
  static const Key<int>* b = New<int>("veltrum");
  EXPECT_EQ(a->String(), "contextkey.Key{veltrum}");
  EXPECT_NE(a, b);
  auto ctx = platform::WithValue(platform::Background(), a, 7);
  ASSERT_NE(platform::ValueOf(ctx, a), nullptr);
  EXPECT_EQ(*platform::ValueOf(ctx, a), 7);
  EXPECT_EQ(platform::ValueOf(ctx, b), nullptr);
}

}  // namespace
}  // namespace zb::contextkey
