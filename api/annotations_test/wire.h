// Hand-built wire bytes for the tests of this directory, so each test states
// exactly what a peer or a stored descriptor sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "platform/prototext/codec.h"

namespace zb::annotations_test {

inline std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

inline std::string Key(uint32_t field, int wire_type) {
  return Varint((uint64_t{field} << 3) | wire_type);
}

// A varint field.
inline std::string V(uint32_t field, uint64_t v) { return Key(field, 0) + Varint(v); }

// A length-delimited field.
inline std::string L(uint32_t field, std::string_view body) {
  return Key(field, 2) + Varint(body.size()) + std::string(body);
}

// The wire form through the project's encoder; fails the test on error.
inline std::string Encode(const google::protobuf::Message& m) {
  auto r = zb::prototext::Marshal(m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : std::string();
}

// Decodes `data` into a fresh `M`; fails the test on error.
template <class M>
M Decode(std::string_view data) {
  M m;
  auto err = zb::prototext::Unmarshal(data, &m);
  EXPECT_TRUE(err.ok()) << err.message();
  return m;
}

}  // namespace zb::annotations_test
