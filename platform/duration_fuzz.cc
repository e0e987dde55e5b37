// Fuzzes the duration syntax: every accepted text must print as a text that
// reads back as the same duration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = zb::platform::ParseDuration(in);
  if (!r.ok()) {
    if (r.error().message().rfind("time: ", 0) != 0) std::abort();
    return 0;
  }
  auto back = zb::platform::ParseDuration(zb::platform::DurationString(*r));
  if (!back.ok() || *back != *r) std::abort();
  return 0;
}
