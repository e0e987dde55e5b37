// Wire bytes of messages for schema tests.
#pragma once

#include <string>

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

}  // namespace zb::testutil
