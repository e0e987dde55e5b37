// Decodes arbitrary bytes. The decoder must agree with its own size check,
// never write past what it reports, and never touch bytes beyond the output.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "records/quenby/quenby.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::quenby;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto n = DecompressedSize(in);
  if (!n.ok()) {
    if (!Decompress(std::span<char>(), in).err) std::abort();
    return 0;
  }
  const size_t cap = std::min<size_t>(*n, 1 << 20) + 64;
  std::string buf(cap + 16, '#');
  DecodeResult r = Decompress(std::span<char>(buf.data(), cap), in);
  if (r.n > cap) std::abort();
  for (size_t i = r.n; i < buf.size(); ++i) {
    if (buf[i] != '#') std::abort();
  }
  if (*n > cap && r.err.message().rfind("quenby: too little space", 0) != 0) std::abort();
  return 0;
}
