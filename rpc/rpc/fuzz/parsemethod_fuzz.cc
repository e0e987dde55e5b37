// Method names arrive in request headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpc/rpc/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [service, method] = zb::rpc::ParseMethod(text);
  if (service.empty() && method.empty()) return 0;
  // A split gives back the text around one separator.
  std::string slash = "/" + service + "/" + method;
  std::string dot = "/" + service + "." + method;
  if (slash != text && dot != text) std::abort();
  if (service.size() + method.size() + 2 != size) std::abort();
  return 0;
}
