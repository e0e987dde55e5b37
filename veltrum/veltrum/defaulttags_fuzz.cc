// Setting -veltrum_default_tags from arbitrary text: either an error that
// keeps the value, or tags that hold no separator and no reserved key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "veltrum/veltrum/veltrum_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::veltrum;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  internal::defaultTagsFlag f;
  if (f.Set("keep:1")) std::abort();
  if (f.Set(in)) {
    if (f.String() != "keep:1") std::abort();
    return 0;
  }
  if (f.String() != in) std::abort();
  const auto state = f.Snapshot();
  for (size_t i = 0; i < state->tags.size(); ++i) {
    const Tag& t = state->tags[i];
    if (t.Key.find_first_of("\x02\x03") != std::string::npos) std::abort();
    if (t.Value.find_first_of("\x02\x03") != std::string::npos) std::abort();
    if (internal::reservedTagKeys().contains(internal::View(t.Key))) std::abort();
    if (i > 0 && state->tags[i - 1].Key > t.Key) std::abort();
  }
  return 0;
}
