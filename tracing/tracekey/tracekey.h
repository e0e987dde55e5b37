// The context key under which a context carries its current tracing span.
//
//   ctx = platform::WithValue(ctx, &tracekey::TraceContextKey(), span);
//   if (const auto* s = platform::ValueOf(ctx, &tracekey::TraceContextKey())) (*s)->Log(...);
#pragma once

#include <memory>

#include "base/contextkey/contextkey.h"

namespace zb::trace {
class Span;
}  // namespace zb::trace

namespace zb::tracekey {

using SpanKey = contextkey::Key<std::shared_ptr<trace::Span>>;

// Its text form is "contextkey.Key{*trace.Span}". Made at package start-up.
const SpanKey& TraceContextKey();

void Init();

}  // namespace zb::tracekey
