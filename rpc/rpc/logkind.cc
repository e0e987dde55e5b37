/*
 * Converts log-kind text to an atomically stored bit set and back.
 */
#include "rpc/rpc/logkind.h"

#include <utility>

#include "rpc/schema/logentry.h"

namespace zb::rpc {

platform::Error binaryLogType::Set(std::string_view text) {
  platform::Result<rpcschema::LogKinds> r = rpcschema::ParseLogKinds(text);
  if (!r.ok()) return r.error();
  // Reached only after a successful parse, so bad text leaves the earlier kinds in force.
  bits_.store(r.value(), std::memory_order_relaxed);
  return platform::Error();
}

std::string binaryLogType::String() const { return rpcschema::LogKindsString(bits()); }

}  // namespace zb::rpc
