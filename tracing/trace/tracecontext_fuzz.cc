// Decodes arbitrary bytes as a trace-context header value. What decodes
// must encode again and decode to the same context.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/jwt.h"
#include "platform/prototext/codec.h"
#include "tracing/trace/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto tc = trace::DecodeTraceContext(in);
  if (!tc.ok()) return 0;
  auto bytes = prototext::Marshal(*tc);
  if (!bytes.ok()) std::abort();
  auto again = trace::DecodeTraceContext(platform::Base64URLEncode(*bytes));
  if (!again.ok() || again->trace_id() != tc->trace_id() || again->span_id() != tc->span_id() ||
      again->trace_mask() != tc->trace_mask()) {
    std::abort();
  }
  return 0;
}
