// The value of rpc_log_full_messages comes from the command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/schema/logkind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zb::rpcschema::binaryLogType v;
  if (v.Set("server_request")) std::abort();
  if (v.Set(text)) {
    // A failed parse leaves the value as it was.
    if (v.bits() != 0x04) std::abort();
    return 0;
  }
  if (v.bits() > 0xff) std::abort();
  // The text form parses back to the same bits.
  zb::rpcschema::binaryLogType again;
  if (again.Set(v.String()) || again.bits() != v.bits()) std::abort();
  return 0;
}
