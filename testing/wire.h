// Wire bytes of messages for schema tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "platform/prototext/codec.h"

namespace zb::testutil {

// Lower-case hex, one byte a pair, pairs apart: "0a 02 08 01".
inline std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The message's encoding; a failure fails the test and gives "".
inline std::string Wire(const google::protobuf::Message& m) {
  auto r = prototext::Marshal(m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

// `data` decoded into a fresh `M`; a failure fails the test.
template <class M>
M Decode(std::string_view data) {
  M m;
  auto err = prototext::Unmarshal(data, &m);
  EXPECT_TRUE(err.ok()) << err.message();
  return m;
}

// Bytes of the wire form, written out by hand so that cases can hold what no
// encoder writes.
inline std::string Varint(uint64_t v) {
  std::string b;
  do {
    uint8_t x = v & 0x7F;
    v >>= 7;
    b.push_back(static_cast<char>(v ? x | 0x80 : x));
  } while (v);
  return b;
}
inline std::string Tag(uint32_t field, uint32_t wt) { return Varint((uint64_t{field} << 3) | wt); }
inline std::string Len(uint32_t field, std::string_view data) {
  return Tag(field, 2) + Varint(data.size()) + std::string(data);
}
inline std::string Int(uint32_t field, uint64_t v) { return Tag(field, 0) + Varint(v); }
inline std::string Fixed32(uint32_t field, uint32_t v) {
  std::string b(4, '\0');
  std::memcpy(b.data(), &v, 4);
  return Tag(field, 5) + b;
}
inline std::string Fixed64(uint32_t field, uint64_t v) {
  std::string b(8, '\0');
  std::memcpy(b.data(), &v, 8);
  return Tag(field, 1) + b;
}

}  // namespace zb::testutil
