// Network regions of IP addresses, from a fixed table of networks:
//   0  outside every listed network (the public internet)
//   1  the operator's production networks
//   2  the operator's corporate networks
//   4  loopback and the operator's internal-only blocks
// (3 marks rows that the lookup splits into 0 and 2.)
//
// The table is built at start-up into sorted 128-bit ranges; a lookup is a
// binary search without allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "env/ipaddress/ipaddress.h"

namespace zb::zunderbyip {

// Regions 1, 2 and 4.
bool IsZunderbyIP(const ipaddress::IP& ip);
// Region 2.
bool IsCorporateIP(const ipaddress::IP& ip);

// Builds the range table.
void Init();

// A network: a row of the list, or any "addr/prefix" text.
struct Network {
  std::string addr;    // as written in the row
  ipaddress::IP base;  // 4 bytes for an IPv4 row, 16 for IPv6
  ipaddress::IP mask;  // the same length as base
  int region = 0;
};

// Parses "addr/prefix" into a network of `region`; the error text is the
// parser's.
platform::Result<Network> NewNetwork(const std::string& spec, int region);

namespace internal {

// One range of the table: from its start (base1 the upper, base2 the lower
// eight bytes of the 16-byte form) to the next range's start.
struct NetRange {
  uint64_t base1 = 0;
  uint64_t base2 = 0;
  int region = 0;
};

const std::vector<Network>& Networks();
const std::vector<NetRange>& Ranges();
size_t IPv4Lo();
size_t IPv4Hi();

// The region by the table: 0 to 4, never 3.
int Lookup(const ipaddress::IP& ip);
// The region of the longest matching row, by scanning every row (3 kept).
int LookupSlow(const ipaddress::IP& ip);

}  // namespace internal
}  // namespace zb::zunderbyip
