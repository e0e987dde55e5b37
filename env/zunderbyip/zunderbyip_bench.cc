// Region lookups by the range table against the row-by-row scan the table
// replaces, over the same mix of IPv4 and IPv6 addresses.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "env/zunderbyip/zunderbyip.h"

namespace {

std::vector<zb::ipaddress::IP> Addresses(bool v6) {
  std::mt19937_64 rng(7);
  std::vector<zb::ipaddress::IP> out;
  const char* seeds[] = {"10.1.2.3",     "172.30.130.1",        "192.168.1.1", "8.8.8.8",
                         "2a03:7b41::1", "2a0e:5e00:0:c000::1", "2001:db8::1", "::1"};
  for (int i = 0; i < 1024; ++i) {
    zb::ipaddress::IP ip = *zb::ipaddress::ParseIP(seeds[(i % 4) + (v6 ? 4 : 0)]);
    ip[15] = static_cast<char>(rng());
    out.push_back(v6 ? ip : *zb::ipaddress::To4(ip));
  }
  return out;
}

template <int (*F)(const zb::ipaddress::IP&)>
void BM_Lookup(benchmark::State& state) {
  const auto ips = Addresses(state.range(0) != 0);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(F(ips[i++ & 1023]));
  }
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Lookup, zb::zunderbyip::internal::Lookup)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_Lookup, zb::zunderbyip::internal::LookupSlow)->Arg(0)->Arg(1);
