// Arbitrary bytes decoded as test messages and printed: decoding may fail,
// printing must not crash. The first byte picks the message type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "prototext/testdata/text2.pb.h"
#include "prototext/testdata/text3.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      tailwick::test::All3 m;
      (void)zb::prototext::Unmarshal(bytes, &m);
      (void)zb::prototext::TextString(&m);
      break;
    }
    case 1: {
      tailwick::test::TailLogEntriesResponse m;
      (void)zb::prototext::Unmarshal(bytes, &m);
      (void)zb::prototext::TextString(&m);
      break;
    }
    case 2: {
      tailwick::test::Req2 m;
      (void)zb::prototext::Unmarshal(bytes, &m);
      (void)zb::prototext::TextString(&m);
      break;
    }
    default: {
      tailwick::test::MSetHolder m;
      (void)zb::prototext::Unmarshal(bytes, &m);
      (void)zb::prototext::TextString(&m);
      break;
    }
  }
  return 0;
}
