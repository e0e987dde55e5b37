// The tag walker over arbitrary bytes: whatever it accepts is valid, encodes
// back to bytes it reads the same way, and splits for propagation without
// inventing tags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "veltrum/veltrum/veltrum.h"
#include "veltrum/veltrum/veltrum_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::veltrum;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const WarningSink drop;

  const std::vector<Tag> tags = ParseTagsString(in, drop);
  std::string again;
  for (const Tag& t : tags) {
    if (Valid(t)) std::abort();
    internal::copyToBuffer(t.Key, t.Value, &again);
  }
  if (ParseTagsString(again, drop) != tags) std::abort();

  // Half the input as own tags, half as incoming.
  const std::string_view own = in.substr(0, size / 2), incoming = in.substr(size / 2);
  auto [propagating, layer_local] = internal::tagsForPropagation(incoming, own);
  if (!layer_local.empty()) std::abort();  // no key sets in this binary
  if (ParseTagsString(propagating, drop).size() > ParseTagsString(incoming, drop).size())
    std::abort();

  Handle h("", "C", "M", "M", std::string(own), std::string(incoming), nullptr);
  (void)h.Proto();
  (void)h.TagSetProto(true);
  (void)h.InternalCriticalityFromTags();
  return 0;
}
