// Arbitrary payload bytes through a recorded payload and its event text:
// never a crash; bytes that do not decode read "(bad proto: ...)".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "perftools/tracing/proto/rpc_trace_info.pb.h"
#include "rpc/rpctrace/rpctrace.h"
#include "rpc/rpctrace/rpctrace_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zb::rpctrace::Payload p{bytes, static_cast<int64_t>(size), static_cast<int64_t>(size),
                          static_cast<int64_t>(size)};
  auto rec = zb::rpctrace::internal::newPayload(
      p, &perftools::tracing::RPCClientResponseInfo::default_instance());
  const std::string text = rec->String();
  perftools::tracing::RPCClientResponseInfo m;
  const bool parses = size > 0 && size <= 1024 && m.ParseFromArray(data, static_cast<int>(size));
  if (size > 0 && size <= 1024 && !parses && text.rfind("(bad proto: ", 0) != 0) std::abort();
  zb::rpctrace::internal::payloadRecycler(rec);
  return 0;
}
