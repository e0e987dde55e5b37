// Fuzzes what the tool prints from a response off the wire: arbitrary bytes
// decoded as a tail response, then the tess lines and the text form. Both
// printers must take whatever decodes; the tess time of every timestamp must
// come out in the fixed layout.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cmd/tailwick/tessfold.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zunderby::logging::v2::TailLogEntriesResponse resp;
  if (!zb::prototext::Unmarshal(bytes, &resp)) {
    (void)zb::tailwick::formatLogForTessfold(&resp);
    (void)zb::prototext::TextString(resp);
  }
  (void)zb::tailwick::formatLogForTessfold(nullptr);
  if (size >= 12) {
    int64_t secs;
    int32_t nanos;
    std::memcpy(&secs, data, 8);
    std::memcpy(&nanos, data + 8, 4);
    const std::string t = zb::tailwick::TessTime(secs, nanos);
    // "Y-MM-DD hh:mm:ss": the clock part is always the last 8 bytes.
    if (t.size() < 19 || t[t.size() - 9] != ' ' || t[t.size() - 6] != ':' || t[t.size() - 3] != ':')
      __builtin_trap();
  }
  return 0;
}
