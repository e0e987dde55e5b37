/*
 * Classifies an address by turning CIDR rows, which may nest, into sorted ranges that do not
 * overlap, and bisecting those. BuildTable takes each row's first address and the one after its
 * last as range starts, and asks the row scan for the region at each. Both address lengths share
 * one 128-bit order, with IPv4 under ::ffff:0:0/96. Lookup settles region 3 last, and the public
 * predicates go through it. The table is built once, on first use, and not changed afterwards.
 */
#include "env/zunderbyip/zunderbyip.h"

#include <algorithm>
#include <cstring>

#include "base/log/log.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/strconv.h"

namespace zb::zunderbyip {

using internal::NetRange;
using ipaddress::IP;

namespace {

using U128 = unsigned __int128;

struct RowSpec {
  const char* spec;
  int region;
};

// Rows 10 to 25 are the operator's own address blocks.
constexpr RowSpec kRows[] = {
    {"127.0.0.0/8", 4},    {"::1/128", 4},
    {"10.0.0.0/8", 1},     {"2002:0a00::/24", 1},
    {"100.64.0.0/10", 2},  {"172.16.0.0/12", 2},
    {"172.20.0.0/15", 1},  {"172.30.128.0/19", 4},
    {"192.168.0.0/16", 2}, {"2620:10f:a000::/48", 2},
    {"2a03:7b40::/33", 1}, {"2a03:7b40:8000::/33", 1},
    {"2a03:7b41::/33", 1}, {"2a03:7b41:8000::/33", 1},
    {"2a03:7b42::/33", 1}, {"2a03:7b42:8000::/33", 1},
    {"2a03:7b43::/33", 1}, {"fd7b:4a1c:9e00::/48", 4},
    {"2a0e:5d00::/32", 1}, {"2a0e:5e00::/40", 3},
    {"2a0e:5f00::/36", 3}, {"2a0e:6000::/32", 3},
    {"2a0e:6100::/32", 3}, {"185.73.41.0/24", 1},
    {"185.73.42.0/23", 1},
};

struct Table {
  std::vector<Network> networks;
  std::vector<NetRange> ranges;
  // The half-open index span [ipv4Lo, ipv4Hi) that serves IPv4 lookups. Its first range may start
  // below ::ffff:0.0.0.0.
  size_t ipv4Lo = 0;
  size_t ipv4Hi = 0;
};

U128 ToU128(const IP& ip16) {
  U128 v = 0;
  // Reading each byte as unsigned keeps values from 0x80 up from sign-extending over the bits
  // already shifted in.
  for (unsigned char c : ip16) v = (v << 8) | c;
  return v;
}

IP FromU128(U128 v) {
  IP ip(16, '\0');
  for (int i = 15; i >= 0; --i) {
    ip[static_cast<size_t>(i)] = static_cast<char>(static_cast<unsigned char>(v & 0xFF));
    v >>= 8;
  }
  return ip;
}

// The 16-byte form of a row's base, and its mask widened to 16 bytes.
IP Base16(const Network& n) {
  return n.base.size() == 4 ? IP(10, '\0') + "\xff\xff" + n.base : n.base;
}
// The twelve ff bytes turn an IPv4 /8 into a /104, so its complement covers just the last 24 bits.
IP Mask16(const Network& n) { return n.mask.size() == 4 ? IP(12, '\xff') + n.mask : n.mask; }

// A v4-mapped address is compared in its 4-byte form, so the length check limits it to IPv4 rows.
// The equality test relies on bases whose host bits are cleared, as NewNetwork leaves them.
bool Contains(const Network& n, const IP& ip) {
  IP a = ip;
  if (auto v4 = ipaddress::To4(ip)) a = *v4;
  if (a.size() != n.base.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & n.mask[i]) != n.base[i]) return false;
  }
  return true;
}

int SlowLookupIn(const std::vector<Network>& nets, const IP& ip) {
  const Network* best = nullptr;
  for (const Network& n : nets) {
    if (!Contains(n, ip)) continue;
    // The longest prefix; the earlier row on a tie.
    if (best == nullptr || n.mask > best->mask) best = &n;
  }
  return best ? best->region : 0;
}

NetRange RangeAt(U128 start, int region) {
  return NetRange{static_cast<uint64_t>(start >> 64), static_cast<uint64_t>(start), region};
}

Table* BuildTable() {
  auto* t = new Table;
  // All rows are parsed before any range is made, because the region at a start depends on the
  // whole list.
  for (const RowSpec& row : kRows) {
    auto n = NewNetwork(row.spec, row.region);
    if (!n.ok()) {
      log::Fatalf("zunderbyip: error parsing network specification %q: %v", row.spec, n.error());
    }
    t->networks.push_back(std::move(*n));
  }
  std::vector<U128> starts;
  // The region can change only where a row begins or just after it ends, so one scan at the start
  // settles a whole range. Adjacent rows yield the same start twice; the second is dropped.
  auto add = [&](U128 start) {
    if (std::find(starts.begin(), starts.end(), start) != starts.end()) return;
    starts.push_back(start);
    t->ranges.push_back(RangeAt(start, SlowLookupIn(t->networks, FromU128(start))));
  };
  // A range starting at 0 guarantees that every address has a start at or below it.
  add(0);
  for (const Network& n : t->networks) {
    const U128 first = ToU128(Base16(n));
    add(first);
    const U128 last = first | ~ToU128(Mask16(n));
    if (last != ~U128{0}) add(last + 1);  // no range after the top of the space
  }
  std::sort(t->ranges.begin(), t->ranges.end(), [](const NetRange& a, const NetRange& b) {
    return a.base1 != b.base1 ? a.base1 < b.base1 : a.base2 < b.base2;
  });
  const U128 v4First = U128{0xFFFF} << 32, v4Last = v4First | 0xFFFFFFFFu;
  for (size_t i = 0; i < t->ranges.size(); ++i) {
    const U128 s = (U128{t->ranges[i].base1} << 64) | t->ranges[i].base2;
    if (s <= v4First) t->ipv4Lo = i;
    if (s <= v4Last) t->ipv4Hi = i + 1;
  }
  return t;
}

const Table& GetTable() {
  // Initialisation of a local static is thread-safe, so concurrent first callers share one build,
  // even before Init.
  static const Table* t = BuildTable();
  return *t;
}

uint64_t BigEndian64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Both searches keep r[lo] starting at or below the address and r[hi], if within the span, above
// it; once they are adjacent, lo is the answer. Lengths other than 4 and 16 give 0.
int TableLookup(const IP& ip) {
  const Table& t = GetTable();
  const std::vector<NetRange>& r = t.ranges;
  if (ip.size() == 4) {
    uint64_t key = 0x0000FFFF00000000ULL;
    for (int i = 0; i < 4; ++i)
      key |= uint64_t{static_cast<unsigned char>(ip[static_cast<size_t>(i)])} << (24 - 8 * i);
    size_t lo = t.ipv4Lo, hi = t.ipv4Hi;
    while (lo + 1 < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (key < r[mid].base2) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    return r[lo].region;
  }
  if (ip.size() == 16) {
    const uint64_t a = BigEndian64(ip.data()), b = BigEndian64(ip.data() + 8);
    size_t lo = 0, hi = r.size();
    while (lo + 1 < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (r[mid].base1 < a || (r[mid].base1 == a && r[mid].base2 <= b)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return r[lo].region;
  }
  return 0;
}

}  // namespace

platform::Result<Network> NewNetwork(const std::string& spec, int region) {
  const size_t slash = spec.find('/');
  const std::string addr = spec.substr(0, slash);
  auto ip = ipaddress::ParseIP(addr);
  if (slash == std::string::npos || !ip) return platform::NewError("invalid CIDR address: " + spec);
  // The text decides the family, since ParseIP yields 16 bytes for IPv4 too; anything with a colon
  // is kept as IPv6.
  const bool v4 = addr.find(':') == std::string::npos;
  const int bits = v4 ? 32 : 128;
  auto prefix = platform::Atoi(spec.substr(slash + 1));
  const std::string digits = spec.substr(slash + 1);
  // The sign checks catch what the range check cannot: "-0" parses to 0, and "+8" to 8.
  if (!prefix.ok() || *prefix < 0 || *prefix > bits || digits.empty() || digits[0] == '+' ||
      digits[0] == '-') {
    return platform::NewError("invalid CIDR address: " + spec);
  }
  Network n;
  n.addr = addr;
  n.region = region;
  const size_t len = v4 ? 4 : 16;
  n.mask.assign(len, '\0');
  for (int i = 0; i < *prefix; ++i)
    n.mask[static_cast<size_t>(i / 8)] |= static_cast<char>(0x80 >> (i % 8));
  n.base = v4 ? ip->substr(12) : *ip;
  for (size_t i = 0; i < len; ++i) n.base[i] = static_cast<char>(n.base[i] & n.mask[i]);
  return n;
}

namespace internal {

const std::vector<Network>& Networks() { return GetTable().networks; }
const std::vector<NetRange>& Ranges() { return GetTable().ranges; }
size_t IPv4Lo() { return GetTable().ipv4Lo; }
size_t IPv4Hi() { return GetTable().ipv4Hi; }

int LookupSlow(const IP& ip) { return SlowLookupIn(GetTable().networks, ip); }

int Lookup(const IP& ip) {
  const int r = TableLookup(ip);
  // For 2a0e:5e00:0:c000::1 the seventh byte is c0, with both top bits set, so the result is 0;
  // with bfff in that group it is bf, and the result is 2.
  if (r != 3) return r;
  // Region 3 splits on the high bits of the seventh byte.
  if (ip.size() >= 7 && (static_cast<unsigned char>(ip[6]) & 0xC0) == 0xC0) return 0;
  return 2;
}

}  // namespace internal

bool IsZunderbyIP(const IP& ip) {
  const int r = internal::Lookup(ip);
  return r == 1 || r == 2 || r == 4;
}

bool IsCorporateIP(const IP& ip) { return internal::Lookup(ip) == 2; }

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    log::Init();
    (void)GetTable();
  });
}

}  // namespace zb::zunderbyip
