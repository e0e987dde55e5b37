// Fuzzes the reading of a call status from a response header: any header
// gives a status or success, and what is read writes back and reads again
// as the same status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/status/status.h"
#include "net/rpc/rpc.pb.h"
#include "platform/prototext/codec.h"
#include "rpc/schema/status.h"

namespace {

bool Same(const zb::status::Status* a, const zb::status::Status* b) {
  if ((a == nullptr) != (b == nullptr)) return false;
  if (a == nullptr) return true;
  return zb::status::SpaceName(a) == zb::status::SpaceName(b) && a->code == b->code &&
         a->msg == b->msg && zb::status::CanonicalCode(a) == zb::status::CanonicalCode(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RPC_Response h;
  if (zb::prototext::Unmarshal(in, &h)) return 0;
  zb::status::StatusPtr first = zb::rpcschema::UnmarshalStatus(h);
  (void)zb::status::String(first.get());

  // One round trip may fold a value into its written form (a "ZERO_APP" code
  // becomes 1); from then on the status is stable.
  RPC_Response once;
  zb::rpcschema::MarshalStatus(&once, first.get(), false);
  zb::status::StatusPtr second = zb::rpcschema::UnmarshalStatus(once);
  if ((first == nullptr) != (second == nullptr)) std::abort();
  RPC_Response twice;
  zb::rpcschema::MarshalStatus(&twice, second.get(), false);
  if (!Same(second.get(), zb::rpcschema::UnmarshalStatus(twice).get())) std::abort();
  return 0;
}
