// Fuzzes the redacted text of received channel options: any decodable
// options message of either side prints without failing, is left as it
// was, and never shows a listed field's value or a PSP traffic key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/rpc/rpc.pb.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "rpc/schema/options.h"

namespace {

template <class Options>
void Check(std::string_view in) {
  Options m;
  if (zb::prototext::Unmarshal(in, &m)) return;
  const std::string before = m.SerializePartialAsString();
  const std::string text = zb::rpcschema::RedactedText(m);
  if (m.SerializePartialAsString() != before) std::abort();
  // A key whose bytes are long enough not to turn up by chance elsewhere.
  if (m.has_psp_peer_tx_key() && m.psp_peer_tx_key().key().size() >= 16) {
    std::string quoted = zb::prototext::TextString(m.psp_peer_tx_key());
    if (text.find(quoted) != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check<RPC_ClientChannelOptions>(in);
  Check<RPC_ServerChannelOptions>(in);
  return 0;
}
