// Arbitrary bytes as a tail response: the tess lines read straight from the
// wire must be those of the full decode, and so must the error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/tailwick/tesswire_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  if (!(zb::tailwick::FullDecode(wire) == zb::tailwick::WireDecode(wire))) std::abort();
  return 0;
}
