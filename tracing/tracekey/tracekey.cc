/*
 * Makes the process-wide span key on first use and never frees it; Init makes it early.
 */
#include "tracing/tracekey/tracekey.h"

#include "platform/init.h"

namespace zb::tracekey {

const SpanKey& TraceContextKey() {
  static const SpanKey* key = new SpanKey("*trace.Span");
  return *key;
}

void Init() {
  ZB_INIT_ONCE({
    contextkey::Init();
    TraceContextKey();
  });
}

}  // namespace zb::tracekey
