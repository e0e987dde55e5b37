// IP addresses as byte strings: 4 bytes (IPv4) or 16 bytes (IPv6, with IPv4
// in the mapped form ::ffff:a.b.c.d). Any other length is "no address".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zb::ipaddress {

using IP = std::string;

// Dotted IPv4 or IPv6 text in the 16-byte form; nullopt when `text` is not
// an address.
std::optional<IP> ParseIP(std::string_view text);

// The 16-byte mapped form of a 4-byte address.
IP IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// Whether `ip` is a 16-byte IPv4-mapped address.
bool IsIPv4Mapped(const IP& ip);

// The 4-byte form of an IPv4 address (4 bytes, or 16 bytes mapped).
std::optional<IP> To4(const IP& ip);

// The text form: dotted for IPv4 (either length), RFC 5952 for IPv6,
// "<nil>" for an empty address and "?" followed by the bytes in hexadecimal
// for any other length.
std::string String(const IP& ip);

// The four IPv4 bytes, most significant first. Fails with
// "ipaddress.ToUint32: non-IPv4 address <text>" for anything else.
platform::Result<uint32_t> ToUint32(const IP& ip);

}  // namespace zb::ipaddress
