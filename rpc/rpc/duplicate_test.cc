/*
 * Drives the duplicate cache through its three answers: run, wait and replay. Most tests use a
 * cache of their own and play both roles on one thread, calling start() for the first request and
 * its repeats and finish() for the end of the execution. One test adds a real waiting thread, and
 * the last uses the process-wide cache, whose contents outlive the test.
 */
#include "rpc/rpc/duplicate.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/rpcstatus/rpcstatus.h"
#include "env/ipaddress/ipaddress.h"
#include "rpc/rpctypes/rpctypes.h"

namespace zb::rpc {
namespace {

status::StatusPtr St(const status::SpacePtr& space, int64_t code, std::string msg = "") {
  return std::make_shared<status::Status>(space, code, std::move(msg));
}

// The method is fixed, so two keys made here differ only by id and peer.
dupKey Key(uint64_t id, std::string peer = "ip:192.0.2.1") {
  return dupKey{std::move(peer), "/S.M", id};
}

// No status and code 0 both count as success, even in the RPC space. Other codes are reusable only
// in the two application spaces; a deadline or server error may go differently next time, and a
// status without a space is refused as well.
TEST(DupCache, ReusableStatuses) {
  struct Case {
    status::StatusPtr st;
    bool want;
  };
  const Case cases[] = {
      {nullptr, true},
      {St(rpcstatus::RPCSpace(), 0), true},
      {St(rpcstatus::APPSpace(), 7, "boom"), true},
      {St(rpcstatus::ZeroAPPSpace(), 3), true},
      {St(rpcstatus::RPCSpace(), rpcstatus::kDeadlineExceeded), false},
      {St(rpcstatus::RPCSpace(), rpcstatus::kServerError), false},
      {St(nullptr, 2, "generic"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reusable(c.st), c.want) << status::String(c.st.get());
  }
}

TEST(DupCache, AppErrorIsReplayedToTheSamePeerOnly) {
  dupCache cache;
  auto [a, e, w_e] = cache.start(Key(1));
  ASSERT_EQ(a, dupCache::startAction::run);
  // start() never blocks: a repeat is told to wait and handed the event, so one thread can play
  // both requests.
  auto [a2, e2, w2] = cache.start(Key(1));
  EXPECT_EQ(a2, dupCache::startAction::wait);
  EXPECT_EQ(e2, e);
  // Saved before finish(), which drops the entry's own reference.
  auto wait = e->wait;
  EXPECT_EQ(w2, wait);
  cache.finish(e, St(rpcstatus::APPSpace(), 7, "boom"), "pay");
  EXPECT_TRUE(wait->Notified());
  EXPECT_FALSE(e->wait);

  auto [a3, e3, w_e3] = cache.start(Key(1));
  ASSERT_EQ(a3, dupCache::startAction::replay);
  EXPECT_EQ(e3->Error->code, 7);
  EXPECT_EQ(e3->Pay, "pay");
  // Three payload bytes plus the overhead of 80 make 83.
  EXPECT_EQ(cache.size(), 3 + kDupEntryOverhead);

  // The same id from another peer, or for another method, runs again.
  EXPECT_EQ(cache.start(Key(1, "ip:192.0.2.2")).action, dupCache::startAction::run);
  EXPECT_EQ(cache.start(Key(1, "user:alice")).action, dupCache::startAction::run);
  EXPECT_EQ(cache.start(dupKey{"ip:192.0.2.1", "/S.Other", 1}).action, dupCache::startAction::run);
}

TEST(DupCache, UnreusableResultIsDiscardedAndWaitersRunAgain) {
  dupCache cache;
  auto [a, e, w_e] = cache.start(Key(2));
  ASSERT_EQ(a, dupCache::startAction::run);
  // The waiters' event must fire for a discarded result too, or they would never learn that they
  // have to run the request themselves.
  auto wait = e->wait;
  cache.finish(e, St(rpcstatus::RPCSpace(), rpcstatus::kDeadlineExceeded), "x");
  EXPECT_TRUE(wait->Notified());
  EXPECT_FALSE(cache.holds(Key(2)));
  EXPECT_EQ(cache.size(), 0);
  EXPECT_EQ(cache.start(Key(2)).action, dupCache::startAction::run);
}

TEST(DupCache, SizeBoundEvictsOldestFirst) {
  // The largest payload that fits, since 1,048,496 plus 80 is exactly the bound. Eviction starts
  // only above the bound, so this entry stays.
  const int64_t fits = kDupCacheMaxSize - kDupEntryOverhead;  // 1,048,496
  ASSERT_EQ(fits, 1048496);
  {
    dupCache cache;
    auto [a, e, w_e] = cache.start(Key(1));
    cache.finish(e, nullptr, std::string(static_cast<size_t>(fits), 'x'));
    EXPECT_TRUE(cache.holds(Key(1)));
    EXPECT_EQ(cache.size(), kDupCacheMaxSize);
  }
  {
    dupCache cache;
    for (uint64_t id = 1; id <= 3; id++) {
      auto [a, e, w_e] = cache.start(Key(id));
      cache.finish(e, nullptr, "small");
    }
    // One byte more makes 1,048,577, over the bound by one. The three small entries, 85 each,
    // leave first, and as the big one is still too large alone it goes as well.
    auto [a, big, w_big] = cache.start(Key(9));
    cache.finish(big, nullptr, std::string(static_cast<size_t>(fits + 1), 'x'));
    for (uint64_t id : {1, 2, 3, 9}) EXPECT_FALSE(cache.holds(Key(id))) << id;
    EXPECT_EQ(cache.size(), 0);
    EXPECT_EQ(cache.entries(), 0u);
    // The list still works after it was emptied.
    auto [a2, e2, w_e2] = cache.start(Key(10));
    cache.finish(e2, nullptr, "ok");
    EXPECT_EQ(cache.size(), 2 + kDupEntryOverhead);
  }
  {
    // FIFO: the entry that finished first leaves first.
    dupCache cache(3 * (10 + kDupEntryOverhead));
    for (uint64_t id = 1; id <= 4; id++) {
      auto [a, e, w_e] = cache.start(Key(id));
      cache.finish(e, nullptr, std::string(10, 'x'));
    }
    EXPECT_FALSE(cache.holds(Key(1)));
    for (uint64_t id : {2, 3, 4}) EXPECT_TRUE(cache.holds(Key(id))) << id;
  }
}

// A repeat that arrives while the first execution runs waits for it and then
// replays its result.
TEST(DupCache, RepeatWaitsForTheRunningExecution) {
  dupCache cache;
  auto [a, first, w_first] = cache.start(Key(5));
  ASSERT_EQ(a, dupCache::startAction::run);
  std::string replayed;
  std::thread repeat([&] {
    // The loop a dispatcher needs: after a wait it must ask again, because the entry may have been
    // stored or forgotten.
    for (;;) {
      auto [act, e, wait] = cache.start(Key(5));
      if (act == dupCache::startAction::wait) {
        wait->Wait();
        continue;
      }
      if (act == dupCache::startAction::replay) replayed = e->Pay;
      return;
    }
  });
  // The repeat may call start() before or after this line. It then waits first or replays at once,
  // and the result is the same.
  cache.finish(first, nullptr, "first result");
  repeat.join();
  EXPECT_EQ(replayed, "first result");
}

TEST(DupCache, PeerOfAConnection) {
  rpctypes::Peer alice;
  alice.User = "alice";
  rpctypes::NetAddr addr{"tcp", *ipaddress::ParseIP("192.0.2.7"), "", 4242};
  rpctypes::NetAddr other = addr;
  other.port = 5353;
  EXPECT_EQ(dupPeer(alice, addr), "user:alice");
  EXPECT_EQ(dupPeer(rpctypes::Peer{}, addr), "ip:192.0.2.7");
  EXPECT_EQ(dupPeer(rpctypes::Peer{}, addr), dupPeer(rpctypes::Peer{}, other));  // port ignored
  EXPECT_EQ(dupPeer(rpctypes::Peer{}, rpctypes::NetAddr{"unix", "", "/tmp/s", 0}), "host:/tmp/s");
}

TEST(DupCache, ProcessCacheIsMadeAtStartUp) {
  // Size counts finished entries only, so it is zero until the first one is stored.
  EXPECT_EQ(DupCache().size(), 0);
  auto [a, e, w_e] = DupCache().start(Key(77, "ip:198.51.100.1"));
  ASSERT_EQ(a, dupCache::startAction::run);
  // Goes through the free function to show that it finishes entries of the same cache that
  // DupCache() returns.
  dupFinishRequest(e, St(rpcstatus::APPSpace(), 1), "");
  EXPECT_EQ(DupCache().start(Key(77, "ip:198.51.100.1")).action, dupCache::startAction::replay);
}

}  // namespace
}  // namespace zb::rpc
