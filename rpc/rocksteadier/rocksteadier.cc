/*
 * Picks a frontend's backends by walking a table of ten-slot groups column by column. Subset turns
 * the frontend index into a seed, a start column and a group offset, orders the groups, builds the
 * table from the seed and the down list, then walks until SubsetSize slots are counted. The seed
 * is the sole source of randomness and nothing is kept between calls, so equal input gives an
 * equal answer.
 */
#include "rpc/rocksteadier/rocksteadier.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "platform/init.h"
#include "rpc/bitmap/bitmap.h"
#include "rpc/stable/stable.h"

namespace zb::rocksteadier {

namespace {

constexpr int64_t kColumns = 10;
// 0..15 in 4-bit bit-reversed order, keeping those below ten: neighbouring
// frontends start far apart.
constexpr int64_t kColumnOrder[kColumns] = {0, 8, 4, 2, 6, 1, 9, 5, 3, 7};

struct ringEntry {
  uint64_t Position;  // the bit-reversed backend number
  int64_t Backend;
};

// Dropping repeats and out-of-range numbers makes the size a true count, on which the total -
// unhealthy boundary in generateBackends rests.
std::unordered_set<int64_t> unhealthySet(const subset::Params& p) {
  std::unordered_set<int64_t> down;
  for (int64_t d : p.Down) {
    if (d >= 0 && d < p.TotalSize) down.insert(d);
  }
  return down;
}

}  // namespace

namespace internal {

uint32_t reverse32(uint32_t x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}

uint64_t reverse64(uint64_t x) {
  return (uint64_t{reverse32(static_cast<uint32_t>(x))} << 32) |
         reverse32(static_cast<uint32_t>(x >> 32));
}

// Zero is handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t reverseBits(uint32_t x, int c) { return c == 0 ? 0 : reverse32(x) >> (32 - c); }

internalParams calculateInternalParams(const subset::Params& p, uint64_t frontendID) {
  internalParams ip;
  ip.groups = static_cast<int64_t>(std::ceil(static_cast<double>(p.TotalSize) / kColumns));
  // A negative index is read through its low 32 bits as an unsigned
  // number, so that it still lands on a column; any other index is taken
  // whole, however large.
  const uint64_t frontend = p.FrontendIndex < 0 ? uint64_t{static_cast<uint32_t>(p.FrontendIndex)}
                                                : static_cast<uint64_t>(p.FrontendIndex);
  const uint64_t cohort = frontend / kColumns;
  const uint64_t column = frontend - kColumns * cohort;
  // Indices 30 to 39 share cohort 3 and so one seed; with FrontendID 7, index 37 gives seed 10,
  // column 7 and start column 5.
  ip.seed = static_cast<uint32_t>((frontendID + cohort) & 0x7FFFFFFF);
  ip.startColumn = kColumnOrder[column];
  // The high half of the product scales the reversed seed into 0..groups-1: seed 7 reverses to
  // 0xE0000000, so three groups give 2.
  ip.startGroupOffset =
      static_cast<int64_t>((uint64_t{reverse32(ip.seed)} * static_cast<uint64_t>(ip.groups)) >> 32);
  return ip;
}

std::vector<int64_t> groupOrder(int64_t groups) {
  int c = 0;
  while (c < 64 && (int64_t{1} << c) < groups) c++;
  // More than 2^31 groups give an empty order, on which Subset returns before generateBackends
  // allocates its table.
  if (c >= 32) return {};
  std::vector<int64_t> order;
  order.reserve(static_cast<size_t>(groups));
  for (uint64_t i = 0; i < (uint64_t{1} << c); i++) {
    const uint32_t r = reverseBits(static_cast<uint32_t>(i), c);
    // For three groups c is 2 and i yields 0, 2, 1, 3; the 3 names no group and is dropped.
    if (r < groups) order.push_back(r);
  }
  return order;
}

std::vector<int64_t> generateBackends(const subset::Params& p, const internalParams& ip) {
  const int64_t total = p.TotalSize;
  const int64_t slots = ip.groups * kColumns;
  std::vector<int64_t> table(static_cast<size_t>(slots));
  for (int64_t i = 0; i < slots; i++) table[static_cast<size_t>(i)] = i;

  const std::unordered_set<int64_t> down = unhealthySet(p);
  const auto unhealthy = static_cast<int64_t>(down.size());
  std::vector<ringEntry> ring;
  for (int64_t d : p.Down) {
    // Down backends at or above total - unhealthy need no swap. With 25 backends and 3 and 24
    // down, the ring holds 3, and 23 takes its slot.
    if (d >= 0 && d < total - unhealthy) ring.push_back({reverse64(static_cast<uint64_t>(d)), d});
  }
  std::sort(ring.begin(), ring.end(),
            [](const ringEntry& a, const ringEntry& b) { return a.Position < b.Position; });
  const auto ringLen = static_cast<int64_t>(ring.size());
  bitmap::Bitmap free = bitmap::Bitmap::New(ringLen);
  free.SetRange(0, ringLen);

  // The healthy backends at the top take the slots of the down ones below
  // them, each the next free one clockwise on the ring.
  for (int64_t i = total - 1; i >= total - unhealthy; i--) {
    if (down.count(i) != 0) continue;
    const uint64_t pos = reverse64(static_cast<uint64_t>(i));
    const int64_t s =
        std::lower_bound(ring.begin(), ring.end(), pos,
                         [](const ringEntry& e, uint64_t v) { return e.Position < v; }) -
        ring.begin();
    int64_t c = free.NextSetInRange(s, ringLen);
    // s equals ringLen when pos lies past the last entry, so the search wraps to the start.
    if (c < 0) c = free.NextSetInRange(0, s);
    if (c < 0) break;  // as many free entries as healthy backends above: not reached
    std::swap(table[static_cast<size_t>(i)],
              table[static_cast<size_t>(ring[static_cast<size_t>(c)].Backend)]);
    free.Clear(c);
  }

  // The shuffle moves positions without looking at values, so for one seed the swaps above show up
  // as just those entries exchanged in the final table.
  stable::PCGRand32 rand(ip.seed);
  for (int64_t g = 0; g < ip.groups; g++) {
    int64_t* group = table.data() + g * kColumns;
    stable::Shuffle(rand, kColumns,
                    [group](int64_t i, int64_t j) { std::swap(group[i], group[j]); });
  }
  return table;
}

}  // namespace internal

std::vector<int64_t> BalancedSubsetter::Subset(const subset::Params& p) const {
  const int64_t total = p.TotalSize;
  const int64_t size = p.SubsetSize;
  if (total <= 0 || size <= 0) return {};
  const internal::internalParams ip = internal::calculateInternalParams(p, FrontendID);
  const std::vector<int64_t> groups = internal::groupOrder(ip.groups);
  if (groups.empty()) return {};
  const std::vector<int64_t> table = internal::generateBackends(p, ip);
  const std::unordered_set<int64_t> down = unhealthySet(p);

  std::vector<int64_t> chosen;
  int64_t counted = 0;
  const auto ng = static_cast<int64_t>(groups.size());
  // A column is visited in every group before the next begins. With 25 backends, size 5 and
  // FrontendID 7, frontend 0 takes column 0 of groups 1, 0, 2 (15, 9, 23), then 11 and 4 from
  // column 1. With 3 and 24 down the third slot holds 3, so four backends come back.
  for (int64_t k = ip.startColumn; k < ip.startColumn + kColumns; k++) {
    const int64_t column = k % kColumns;
    for (int64_t j = 0; j < ng; j++) {
      const int64_t group = groups[static_cast<size_t>((ip.startGroupOffset + j) % ng)];
      const int64_t b = table[static_cast<size_t>(column + kColumns * group)];
      if (counted >= size) return chosen;
      // Filler is passed over uncounted; otherwise numbers 25 to 29 would shorten the subsets of
      // 25 backends.
      if (b >= total) continue;
      // A down backend keeps its place in the count: the walk never reaches
      // further to make up for it.
      if (down.count(b) == 0) chosen.push_back(b);
      counted++;
    }
  }
  return chosen;
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    subset::Init();
    bitmap::Init();
    stable::Init();
    subset::Register("rocksteadier", [] {
      // FrontendID is read when the factory runs, not at registration.
      auto s = std::make_unique<BalancedSubsetter>();
      s->FrontendID = static_cast<uint64_t>(subset::DefaultFrontendID());
      return s;
    });
  });
}

}  // namespace zb::rocksteadier
