// The trampoline range list comes from the command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpc/rpc/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zb::rpc::cidrFlag f;
  if (f.Set("192.0.2.0/24")) std::abort();
  if (f.Set(text)) {
    // A failed parse changes nothing.
    if (f.String() != "192.0.2.0/24") std::abort();
    return 0;
  }
  // What a successful parse keeps parses again to the same list.
  std::string kept = f.String();
  zb::rpc::cidrFlag again;
  if (again.Set(kept) || again.String() != kept) std::abort();
  return 0;
}
