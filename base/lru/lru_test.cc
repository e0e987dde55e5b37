#include "base/lru/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zb::lru {
namespace {

using StrCache = Cache<std::string, std::string>;
using Log = std::vector<std::pair<std::string, std::string>>;

// A cache that records every eviction in `log`.
void Record(StrCache& c, Log& log) {
  c.OnEvicted = [&log](const std::string& k, const std::string& v) { log.emplace_back(k, v); };
}

// Keys from most to least recently used, read without disturbing the order.
std::vector<std::string> Order(StrCache c) {
  c.OnEvicted = nullptr;
  std::vector<std::string> out;
  while (auto e = c.GetOldest()) {
    out.insert(out.begin(), e->first);
    c.RemoveOldest();
  }
  return out;
}

TEST(LruTest, EntryLimitEvictsLeastRecentlyUsed) {
  StrCache c;
  Log log;
  Record(c, log);
  c.MaxEntries = 2;
  c.Add("a", "1");
  c.Add("b", "2");
  c.Add("c", "3");
  EXPECT_EQ(log, (Log{{"a", "1"}}));
  EXPECT_EQ(Order(c), (std::vector<std::string>{"c", "b"}));

  StrCache d;
  Log dlog;
  Record(d, dlog);
  d.MaxEntries = 2;
  d.Add("a", "1");
  d.Add("b", "2");
  EXPECT_EQ(d.Get("a"), "1");  // a becomes the most recent
  d.Add("c", "3");
  EXPECT_EQ(dlog, (Log{{"b", "2"}}));
  EXPECT_EQ(d.Len(), 2);
  EXPECT_FALSE(d.Get("b"));
}

TEST(LruTest, ReplaceReportsOldValueAndMovesToFront) {
  StrCache c;
  Log log;
  Record(c, log);
  c.MaxEntries = 3;
  c.Add("a", "1");
  c.Add("b", "2");
  c.Add("c", "3");
  c.Add("a", "new");
  EXPECT_EQ(log, (Log{{"a", "1"}}));
  EXPECT_EQ(c.Len(), 3);
  EXPECT_EQ(c.Cost(), 3);
  EXPECT_EQ(Order(c), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(c.Get("a"), "new");
}

TEST(LruTest, CostLimit) {
  StrCache c;
  Log log;
  Record(c, log);
  c.MaxCost = 10;
  c.AddWithCost("four", "4", 4);
  c.AddWithCost("five", "5", 5);
  c.AddWithCost("three", "3", 3);
  EXPECT_EQ(log, (Log{{"four", "4"}}));
  EXPECT_EQ(c.Cost(), 8);

  // Exactly at the limit fits.
  c.AddWithCost("two", "2", 2);
  EXPECT_EQ(c.Cost(), 10);
  EXPECT_EQ(c.Len(), 3);

  // Too expensive on its own: everything else goes, then it is admitted.
  log.clear();
  c.AddWithCost("big", "20", 20);
  EXPECT_EQ(log, (Log{{"five", "5"}, {"three", "3"}, {"two", "2"}}));
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Cost(), 20);

  // A replace evicts others until the new cost fits, but never itself.
  StrCache r;
  Log rlog;
  Record(r, rlog);
  r.MaxCost = 10;
  r.AddWithCost("a", "a1", 4);
  r.AddWithCost("b", "b1", 5);
  r.AddWithCost("b", "b2", 7);  // 4 + 7 > 10: a goes
  EXPECT_EQ(rlog, (Log{{"a", "a1"}, {"b", "b1"}}));
  EXPECT_EQ(r.Cost(), 7);
  r.AddWithCost("b", "b3", 50);  // alone: stays, over the limit
  EXPECT_EQ(r.Len(), 1);
  EXPECT_EQ(r.Cost(), 50);
}

TEST(LruTest, NegativeMaxCostMeansNoLimitOnInsertAndReplace) {
  StrCache c;
  Log log;
  Record(c, log);
  c.MaxCost = -1;
  c.AddWithCost("a", "1", 5);
  c.AddWithCost("b", "2", 5);
  c.AddWithCost("c", "3", 5);
  c.AddWithCost("a", "4", 7);
  EXPECT_EQ(log, (Log{{"a", "1"}}));  // only the replaced value
  EXPECT_EQ(c.Len(), 3);
  EXPECT_EQ(c.Cost(), 17);
}

TEST(LruTest, NegativeCost) {
  StrCache c;
  c.AddWithCost("a", "1", 3);
  c.AddWithCost("b", "2", -1);  // no cost limit: accepted
  EXPECT_EQ(c.Cost(), 2);
  EXPECT_EQ(c.Len(), 2);
}

TEST(LruDeathTest, NegativeCostWithLimitIsFatal) {
  StrCache c;
  c.MaxCost = 10;
  EXPECT_DEATH(c.AddWithCost("a", "1", -1), "negative cost");
}

TEST(LruTest, EmptyCacheFindsNothing) {
  StrCache c;
  Log log;
  Record(c, log);
  EXPECT_FALSE(c.Get("a"));
  c.Remove("a");
  c.RemoveOldest();
  EXPECT_FALSE(c.GetOldest());
  EXPECT_EQ(c.Len(), 0);
  EXPECT_EQ(c.Cost(), 0);
  EXPECT_TRUE(log.empty());
}

TEST(LruTest, RemoveAndGetOldest) {
  StrCache c;
  Log log;
  Record(c, log);
  c.AddWithCost("a", "1", 2);
  c.AddWithCost("b", "2", 3);
  c.AddWithCost("c", "3", 4);
  EXPECT_EQ(c.GetOldest(), std::make_pair(std::string("a"), std::string("1")));
  EXPECT_EQ(c.GetOldest()->first, "a");  // not moved by looking
  c.Remove("b");
  EXPECT_EQ(log, (Log{{"b", "2"}}));
  EXPECT_EQ(c.Cost(), 6);
  c.RemoveOldest();
  EXPECT_EQ(log.back(), std::make_pair(std::string("a"), std::string("1")));
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Cost(), 4);
}

// Callbacks that change the cache while an add is evicting.
TEST(LruTest, CallbackAddingTheKeyTurnsInsertIntoReplace) {
  StrCache c;
  Log log;
  c.MaxEntries = 1;
  c.OnEvicted = [&](const std::string& k, const std::string& v) {
    log.emplace_back(k, v);
    if (k == "x") c.Add("y", "from callback");
  };
  c.Add("x", "1");
  c.Add("y", "outer");
  EXPECT_EQ(log, (Log{{"x", "1"}, {"y", "from callback"}}));
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Get("y"), "outer");
}

TEST(LruTest, CallbackRemovingTheReplacedKeyRestarts) {
  StrCache c;
  Log log;
  c.MaxCost = 10;
  c.AddWithCost("a", "a1", 4);
  c.AddWithCost("b", "b1", 5);
  c.OnEvicted = [&](const std::string& k, const std::string& v) {
    log.emplace_back(k, v);
    if (k == "a") c.Remove("b");
  };
  c.AddWithCost("b", "b2", 9);  // evicting a also removes b: b is inserted afresh
  EXPECT_EQ(log, (Log{{"a", "a1"}, {"b", "b1"}}));
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Cost(), 9);
  EXPECT_EQ(c.Get("b"), "b2");
}

}  // namespace
}  // namespace zb::lru
