// Fuzzes the classification of the first bytes a connection reads before
// authentication, and the checksum check of a header section: neither reads
// past its input, an announced auth message is never larger than the limit,
// and a frame preamble classifies again the same once re-encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/schema/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using zb::rpcschema::PreambleKind;
  const zb::rpcschema::Preamble p = zb::rpcschema::ClassifyPreamble(in);
  if (p.kind == PreambleKind::kAuthPacket) {
    auto n = zb::rpcschema::AuthMessageSize(p);
    if (n.ok() && *n > static_cast<size_t>(zb::rpcschema::kMaxAuthMessageSize)) std::abort();
  }
  if (p.kind == PreambleKind::kFrame && zb::rpcschema::EncodePreamble(p.header_size, p.rest_size) !=
                                            in.substr(0, zb::rpcschema::kPreambleSize)) {
    std::abort();
  }
  if (p.kind == PreambleKind::kHTTP && in.substr(0, 5) != "HTTP/") std::abort();

  // The rest as a header section followed by its payload.
  if (size > zb::rpcschema::kPreambleSize) {
    std::string_view rest = in.substr(zb::rpcschema::kPreambleSize);
    const size_t cut = static_cast<uint8_t>(in[0]) % (rest.size() + 1);
    auto h = zb::rpcschema::CheckChecksum(rest.substr(0, cut), rest.substr(cut));
    if (h.ok() && h->size() > cut) std::abort();
  }
  return 0;
}
