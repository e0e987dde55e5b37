/*
 * Checks the holder by counting what arrives in the watchers' channels. Since sends never block, a
 * large enough buffer shows each change as one queued true, and a small one shows which are
 * dropped. Unwatch closures are called by hand, so the tests also follow the watch counts down to
 * an inactive holder. The last test runs the same calls from several threads at once.
 */
#include "env/health/health.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/logsink/logsink.h"
#include "testing/logcapture.h"

namespace zb::health {
namespace {

using platform::make_chan;

TEST(Health, ZeroValueIsHealthyAndUnwatched) {
  Health h;
  EXPECT_FALSE(h.GetHealth());
  EXPECT_FALSE(h.Active());
  h.SetHealth(platform::Error());  // no change: nothing to notify, no table needed
  EXPECT_FALSE(h.Active());
}

TEST(Health, NotifiesOnlyOnChange) {
  Health h;
  auto ch = make_chan<bool>(16);
  auto unwatch = h.Watch(ch);
  const platform::Error down = platform::NewError("down");

  h.SetHealth(down);
  h.SetHealth(down);  // the same error object: no transition
  EXPECT_EQ(ch->Len(), 1u);
  EXPECT_EQ(h.GetHealth(), down);

  // Equal text is not the same error.
  h.SetHealth(platform::NewError("down"));
  EXPECT_EQ(ch->Len(), 2u);

  h.SetHealth(platform::Error());
  h.SetHealth(platform::Error());
  // Three changes in all: down, the second error object, and back to none; the repeated calls add
  // nothing.
  EXPECT_EQ(ch->Len(), 3u);
  EXPECT_FALSE(h.GetHealth());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch->TryRecv(), std::optional<bool>(true));
  unwatch();
}

TEST(Health, FullOrUnreadChannelsMissNotificationsWithoutBlocking) {
  Health h;
  auto one = make_chan<bool>(1);
  auto rendezvous = make_chan<bool>(0);  // nobody receives
  auto u1 = h.Watch(one);
  auto u2 = h.Watch(rendezvous);
  // Even turns set a fresh error and odd ones clear it, so all ten calls are changes; the one-slot
  // buffer takes the first and drops nine.
  for (int i = 0; i < 10; ++i) h.SetHealth(i % 2 ? platform::Error() : platform::NewError("e"));
  EXPECT_EQ(one->Len(), 1u);
  EXPECT_EQ(one->TryRecv(), std::optional<bool>(true));
  EXPECT_EQ(one->TryRecv(), std::nullopt);
  EXPECT_EQ(rendezvous->TryRecv(), std::nullopt);
  u1();
  u2();
}

TEST(Health, WatchCountsAndUnwatchOfUnwatchedChannel) {
  Health h;
  auto ch = make_chan<bool>(4);
  auto first = h.Watch(ch);
  auto second = h.Watch(ch);
  EXPECT_TRUE(h.Active());

  first();
  EXPECT_TRUE(h.Active());
  h.SetHealth(platform::NewError("x"));
  EXPECT_EQ(ch->Len(), 1u);  // one send per channel, not per watch

  second();
  EXPECT_FALSE(h.Active());
  h.SetHealth(platform::Error());
  EXPECT_EQ(ch->Len(), 1u);

  testutil::LogCapture cap;
  // The two earlier calls took the count from 2 to 1 and then removed the entry, so this one finds
  // nothing.
  second();  // a third unwatch
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"E unwatch of non-watched channel"});
  EXPECT_FALSE(h.Active());

  // A watch that was never made on a holder without any table.
  Health other;
  // Watch creates the table, the first call below empties it, and the second logs the capture's
  // second line.
  auto stray = other.Watch(ch);
  stray();
  stray();
  EXPECT_EQ(cap.Lines().size(), 2u);
}

TEST(Health, ConcurrentChangesAndWatches) {
  Health h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h, t] {
      auto ch = make_chan<bool>(1);
      for (int i = 0; i < 500; ++i) {
        auto unwatch = h.Watch(ch);
        h.SetHealth(i % 2 ? platform::Error() : platform::NewError(std::to_string(t)));
        (void)ch->TryRecv();
        (void)h.GetHealth();
        unwatch();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(h.Active());
}

}  // namespace
}  // namespace zb::health
