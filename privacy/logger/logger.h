// Records a privacy context on the request's tracing span, when propagation
// and its tracing switch are both on.
#pragma once

#include <string_view>

#include "platform/context.h"
#include "privacy/wrapper/wrapper.h"

namespace zb::logger {

// Annotates the span under the trace key of `ctx` (channel 0, empty text)
// with a PrivacyContextTraceInfo of `label` and `pc`, built when the span
// builds its record. Nothing happens for a null `pc`, a switch that is off,
// or a context without a span; whether the span takes the annotation is not
// reported.
void Log(const platform::ContextPtr& ctx, std::string_view label, wrapper::PrivacyContextPtr pc);

void Init();

}  // namespace zb::logger
