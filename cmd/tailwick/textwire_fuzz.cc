// Arbitrary bytes as a tail response: the text form printed straight from
// the wire must be the reflection printer's, and so must the error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/prototext/wiretext_check.h"
#include "zunderby/logging/v2/logging.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  const auto* d = zunderby::logging::v2::TailLogEntriesResponse::descriptor();
  bool decided = false;
  if (!(zb::prototext::WireTextOutcome(d, wire, &decided) ==
        zb::prototext::ReflectionText(d, wire))) {
    std::abort();
  }
  return 0;
}
