// The vector path must agree with zlib on every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/adler32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  uint32_t start = 1;
  if (s.size() >= 4) {
    // Continue from a valid earlier sum chosen by the input.
    start = zb::platform::adler32_internal::Portable(1, s.substr(0, 4));
    s.remove_prefix(4);
  }
  if (zb::platform::Adler32(start, s) != zb::platform::adler32_internal::Portable(start, s)) {
    std::abort();
  }
  return 0;
}
