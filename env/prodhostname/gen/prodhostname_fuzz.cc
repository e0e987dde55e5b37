// Host names from outside: the recogniser must never read past the name,
// and every recorded span must lie inside it in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "env/prodhostname/gen/prodhostname.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  auto p = zb::prodhostname::gen::Parse(name);
  if (!p.ok()) {
    const auto* pe = p.error().As<zb::prodhostname::gen::ParseError>();
    if (pe != nullptr && (pe->offset < 0 || static_cast<size_t>(pe->offset) > size)) std::abort();
    return 0;
  }
  for (int16_t v : *p) {
    if (v < -1 || v > static_cast<int16_t>(size)) std::abort();
  }
  for (size_t i = 0; i < p->size(); i += 2) {
    if ((*p)[i + 1] != -1 && (*p)[i + 1] < (*p)[i]) std::abort();
  }
  return 0;
}
