// Fuzzes the well-formedness test behind the raw message's text: any bytes
// give either the empty text or one quoted text, and never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/protoraw/protoraw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zb::protoraw::Message m(std::string(reinterpret_cast<const char*>(data), size));
  const std::string text = m.String();
  if (!text.empty() && (text.front() != '"' || text.back() != '"')) std::abort();
  if (size == 0 && !text.empty()) std::abort();
  return 0;
}
