/*
 * Converts addresses between text, byte strings and integers. Parsing gives the 16-byte form for
 * both families, while To4 accepts either IPv4 length; String and ToUint32 go through To4, so both
 * lengths give the same result.
 */
#include "env/ipaddress/ipaddress.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/fmt.h"

namespace zb::ipaddress {

namespace {
constexpr char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return IPv4(buf[0], buf[1], buf[2], buf[3]);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return IP(reinterpret_cast<const char*>(buf), 16);
  }
  return std::nullopt;
}

IP IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip(kMappedPrefix, sizeof kMappedPrefix);
  ip.push_back(static_cast<char>(a));
  ip.push_back(static_cast<char>(b));
  ip.push_back(static_cast<char>(c));
  ip.push_back(static_cast<char>(d));
  return ip;
}

bool IsIPv4Mapped(const IP& ip) {
  return ip.size() == 16 && std::memcmp(ip.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

std::optional<IP> To4(const IP& ip) {
  if (ip.size() == 4) return ip;
  if (IsIPv4Mapped(ip)) return ip.substr(12);
  return std::nullopt;
}

std::string String(const IP& ip) {
  if (ip.empty()) return "<nil>";
  if (auto v4 = To4(ip)) {
    const auto* b = reinterpret_cast<const unsigned char*>(v4->data());
    return platform::Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  }
  if (ip.size() != 16) {
    std::string out = "?";
    for (unsigned char c : ip) out += platform::Sprintf("%02x", c);
    return out;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    // The unsigned casts stop bytes of 0x80 and above from being sign-extended into the other half
    // of the group.
    groups[i] = static_cast<uint16_t>((static_cast<unsigned char>(ip[2 * i]) << 8) |
                                      static_cast<unsigned char>(ip[2 * i + 1]));
  }
  // The longest run of two or more zero groups becomes "::" (the first one
  // on a tie).
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // In 2001:db8:0:0:1:0:0:1 the runs at 2 and 5 both have length 2; the strict comparison keeps
    // the first, giving 2001:db8::1:0:0:1.
    if (j - i >= 2 && j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment adds the last step: a run of 2 at index 2 continues at 4. Without
      // a run, best stays -1 and never matches.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += platform::Sprintf("%x", groups[i]);
  }
  return out;
}

platform::Result<uint32_t> ToUint32(const IP& ip) {
  auto v4 = To4(ip);
  if (!v4) return platform::NewError("ipaddress.ToUint32: non-IPv4 address " + String(ip));
  const auto* b = reinterpret_cast<const unsigned char*>(v4->data());
  // Widening before the shift keeps a first byte of 128 or more from overflowing a signed int.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace zb::ipaddress
