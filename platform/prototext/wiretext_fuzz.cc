// Arbitrary bytes as test messages: the text form printed straight from the
// wire must be the reflection printer's, and so must the error. The first
// byte picks the message type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/prototext/wiretext_check.h"
#include "prototext/testdata/text2.pb.h"
#include "prototext/testdata/text3.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  const google::protobuf::Descriptor* types[] = {
      tailwick::test::All3::descriptor(),
      tailwick::test::TailLogEntriesResponse::descriptor(),
      tailwick::test::Plain2::descriptor(),
      tailwick::test::Outer::descriptor(),
  };
  const auto* d = types[data[0] % 4];
  bool decided = false;
  if (!(zb::prototext::WireTextOutcome(d, wire, &decided) ==
        zb::prototext::ReflectionText(d, wire))) {
    std::abort();
  }
  return 0;
}
