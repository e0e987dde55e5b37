/*
 * Backs a flag value with one atomic word: the text is parsed in full before the single store, so
 * readers never see a partial set.
 */
#include "rpc/schema/logkind.h"

#include <utility>

#include "rpc/schema/logentry.h"

namespace zb::rpcschema {

platform::Error binaryLogType::Set(std::string_view text) {
  platform::Result<LogKinds> r = ParseLogKinds(text);
  if (!r.ok()) return r.error();
  bits_.store(r.value(), std::memory_order_relaxed);
  return platform::Error();
}

std::string binaryLogType::String() const { return LogKindsString(bits()); }

}  // namespace zb::rpcschema
