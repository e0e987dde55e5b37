// Fuzzes the reading of a status from its wire form: any decodable record
// gives a status, which prints and writes back without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/status/status.h"
#include "platform/prototext/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  util::StatusProto p;
  if (zb::prototext::Unmarshal(in, &p)) return 0;
  zb::status::StatusPtr s = zb::status::FromProto(p);
  if (!s) std::abort();
  const std::string text = zb::status::String(s.get());
  if (p.code() == 0 && text != "OK") std::abort();
  util::StatusProto back = zb::status::Proto(s.get());
  if (zb::status::FromProto(back)->code != s->code) std::abort();
  return 0;
}
