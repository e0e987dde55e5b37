// Fuzzes the two decoders of outside input: an HTTP error body (JSON) and a
// status details trailer (wire form). Neither may fail or crash; every
// result must render.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/invoke/apierror/apierror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const zb::httperror::Error h{.Code = 400, .Message = std::string(1, 'm'), .Body = in};
  (void)zb::apierror::ParseHTTPDetails(h).String();
  auto ae =
      zb::apierror::FromError(zb::rpcstack::NewStatusError(zb::rpcstack::Code::kInternal, "m", in));
  if (!ae) __builtin_trap();
  (void)zb::apierror::AsError(*ae).message();
  (void)(*ae)->GetStatus();
  return 0;
}
